/* qel64_intel64_encmatch.cpp - the structured entry point: choosing the form
 * of a mnemonic that takes the operands, and writing its bytes.
 *
 * Bytes of an instruction, in order: 9b for the waiting x87 forms, the
 * segment override of a memory operand (only when it is not the default
 * segment of the address; the es of a string destination [rdi] is fixed,
 * never an override), 67 for 32-bit addressing, the form's prefix, the
 * written lock/rep prefix, REX, the opcode bytes, ModRM, SIB, displacement,
 * then immediates, relative offsets and moffs in operand order. */
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

#define ENC_REX_BASE 0x40
#define ENC_REX_R 0x04
#define ENC_REX_X 0x02
#define ENC_REX_B 0x01
#define ENC_PREFIX_ADDR32 0x67
#define ENC_PREFIX_DATA16 0x66
#define ENC_PREFIX_WAIT 0x9b
#define ENC_PREFIX_LOCK 0xf0
#define ENC_PREFIX_REP 0xf3
#define ENC_PREFIX_REPNE 0xf2
#define ENC_PREFIX_NOTRACK 0x3e
#define ENC_FPU_WAIT 0x9b

#define ENC_SEG_ES 0
#define ENC_SEG_SS 2
#define ENC_SEG_DS 3
#define ENC_NUM_RBP 5
#define ENC_NUM_RSI 6
#define ENC_NUM_RDI 7
#define ENC_RM_SIB 4
#define ENC_RM_DISP32 5
#define ENC_SIB_NO_INDEX 4
#define ENC_SIB_NO_BASE 5

/* The straight-line path and its helpers are forced inline into Encode, so
 * that the path runs without calls and its frame is Encode's own. */
#define ENC_HOT static inline __attribute__((always_inline))

static const uint8_t b_segment_prefix[6] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65};
/* Register numbers each class has. */
static const uint8_t b_class_numbers[QEL64_RC_COUNT] = {0, 16, 8, 16, 16, 16, 6, 8, 8, 16, 16, 16, 2};

/* How far a form matched, for the error when none matches: the furthest
 * reason wins (a form refused only for its immediate beats one whose kinds
 * differ). */
enum NearMiss {
    MISS_KINDS,
    MISS_SIZE,
    MISS_DISP,
    MISS_IMM,
    MISS_REL,
    MISS_REX,
    MISS_PREFIX,
    MISS_LENGTH,
};

struct Encoding {
    const Qel64EncForm *p_form;
    int i_reg; /* value of the reg field */
    const Qel64_Intel64_Operand *p_rm;
    const Qel64_Intel64_Operand *p_mem; /* the memory operand, for 67 */
    const Qel64_Intel64_Operand *p_seg; /* the memory operand whose segment may be overridden */
    int i_rel_operand;                  /* operand index of a J operand, -1 none */
    bool b_rex40;                       /* a byte register that needs any REX */
    int i_high8;                        /* operand index of ah ch dh bh, -1 none */
};

static bool fits_signed(int64_t i_value, unsigned u_bytes) {
    if (u_bytes >= 8)
        return true;
    int64_t i_limit = static_cast<int64_t>(1) << (8 * u_bytes - 1);
    return i_value >= -i_limit && i_value < i_limit;
}

/* A value written for an operand of u_bytes: any value that, read signed
 * or unsigned, is of that width. */
static bool fits_either(int64_t i_value, unsigned u_bytes) {
    if (u_bytes >= 8)
        return true;
    int64_t i_limit = static_cast<int64_t>(1) << (8 * u_bytes - 1);
    return i_value >= -i_limit && i_value < 2 * i_limit;
}

/* An immediate of u_imm bytes for an operand of u_size bytes: when it is
 * shorter it is sign-extended, so the value read at the operand size must
 * fit the immediate signed (add eax, 0xffffffff takes 83 /0 ff). */
static bool immediate_fits(int64_t i_value, unsigned u_imm, unsigned u_size) {
    if (u_size <= u_imm)
        return fits_either(i_value, u_imm);
    if (!fits_either(i_value, u_size))
        return false;
    int64_t i_at_size = i_value;
    if (u_size < 8) {
        uint64_t u_mask = (static_cast<uint64_t>(1) << (8 * u_size)) - 1;
        uint64_t u_bits = static_cast<uint64_t>(i_value) & u_mask;
        uint64_t u_sign = static_cast<uint64_t>(1) << (8 * u_size - 1);
        i_at_size = static_cast<int64_t>(u_bits ^ u_sign) - static_cast<int64_t>(u_sign);
    }
    return fits_signed(i_at_size, u_imm);
}

static bool is_gpr_class(unsigned u_class) {
    return u_class >= QEL64_RC_GPR8 && u_class <= QEL64_RC_GPR64;
}

static bool register_of_class(const Qel64_Intel64_Operand *p_op, unsigned u_class) {
    if (p_op->b_kind != QEL64_OPERAND_REG)
        return false;
    unsigned u_reg_class = QEL64_REG_CLASS(p_op->w_reg);
    return u_reg_class == u_class || (u_class == QEL64_RC_GPR8 && u_reg_class == QEL64_RC_GPR8H);
}

/* Matching runs in one of two modes. Normally a memory operand written
 * without a size matches only forms whose memory has no size ("-", the
 * pseudo-descriptor). A probe first lets it match every plain size and notes
 * the sizes of the forms it fits: as in GNU as, the size is then implied
 * when the other operands leave one choice (mov [rax], ebx; addsd xmm0,
 * [rax]), or for push, pop, jmp and call the 64-bit default; a far pointer
 * always needs its size written. */
struct SizeContext {
    const Qel64_Intel64_Operand *p_operands;
    int i_operands;
    bool b_probe;
    unsigned u_sizes;     /* probe: bit per memory size of the forms fitted */
    bool b_default64;     /* probe: a d64/f64 form fitted with a qword */
    unsigned u_form_size; /* probe: the size the current form wants */
};

static bool memsize_fits(const Qel64EncForm *p_form, SizeContext *p_ctx, int i_self,
                         const Qel64_Intel64_Operand *p_op, int *pi_miss) {
    const Qel64EncOperandRule &s_rule = p_form->s_op[i_self];
    unsigned u_want = s_rule.b_memsize;
    if (u_want == ENC_MEMSIZE_ANY)
        return true;
    if (u_want == ENC_MEMSIZE_DESC)
        return p_op->b_size == QEL64_MEM_ANY || p_op->b_size == QEL64_MEM_TBYTE;
    if (p_op->b_size != QEL64_MEM_ANY)
        return p_op->b_size == u_want;
    if (p_ctx->b_probe && !s_rule.b_far) {
        p_ctx->u_form_size = u_want;
        return true;
    }
    if (*pi_miss < MISS_SIZE)
        *pi_miss = MISS_SIZE;
    return false;
}

static bool is_addr32(const Qel64_Intel64_Operand *p_op) {
    return QEL64_REG_CLASS(p_op->w_base) == QEL64_RC_GPR32 ||
           QEL64_REG_CLASS(p_op->w_index) == QEL64_RC_GPR32 ||
           (QEL64_REG_CLASS(p_op->w_base) == QEL64_RC_RIP && QEL64_REG_NUMBER(p_op->w_base) == 1);
}

/* A string operand: [rsi] (X) or [rdi] (Y), 64- or 32-bit, nothing else;
 * the destination of the Y forms is always es. */
static bool string_operand_fits(const Qel64_Intel64_Operand *p_op, unsigned u_number, bool b_es_only) {
    unsigned u_base_class = QEL64_REG_CLASS(p_op->w_base);
    if ((u_base_class != QEL64_RC_GPR64 && u_base_class != QEL64_RC_GPR32) ||
        QEL64_REG_NUMBER(p_op->w_base) != u_number || p_op->w_index != QEL64_REG_NONE || p_op->i_value != 0)
        return false;
    return !b_es_only || p_op->w_seg == QEL64_REG_NONE || p_op->w_seg == QEL64_REG(QEL64_RC_SEG, ENC_SEG_ES);
}

static bool disp_fits(const Qel64_Intel64_Operand *p_op) {
    if (QEL64_REG_CLASS(p_op->w_base) == QEL64_RC_RIP && (p_op->b_flags & QEL64_MEMF_RIP_TARGET) != 0)
        return true; /* checked once the instruction's length is known */
    if (p_op->w_base != QEL64_REG_NONE && is_addr32(p_op))
        return fits_either(p_op->i_value, 4);
    return fits_signed(p_op->i_value, 4);
}

static bool memory_fits(const Qel64EncForm *p_form, SizeContext *p_ctx, int i_self,
                        const Qel64_Intel64_Operand *p_op, int *pi_miss) {
    if (p_op->b_kind != QEL64_OPERAND_MEM || p_form->b_mod3)
        return false;
    if (!memsize_fits(p_form, p_ctx, i_self, p_op, pi_miss))
        return false;
    if (!disp_fits(p_op)) {
        if (*pi_miss < MISS_DISP)
            *pi_miss = MISS_DISP;
        return false;
    }
    return true;
}

static bool operand_fits(const Qel64EncForm *p_form, SizeContext *p_ctx, int i, Encoding *p_enc,
                         int *pi_miss) {
    const Qel64EncOperandRule &s_rule = p_form->s_op[i];
    const Qel64_Intel64_Operand *p_op = &p_ctx->p_operands[i];
    switch (s_rule.b_method) {
    case ENC_M_FIXED:
        return p_op->b_kind == QEL64_OPERAND_REG && p_op->w_reg == QEL64_REG(s_rule.b_class, s_rule.b_number);
    case ENC_M_CONST:
        return p_op->b_kind == QEL64_OPERAND_IMM && p_op->i_value == s_rule.b_number;
    case ENC_M_E:
        return register_of_class(p_op, s_rule.b_class) || memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_G:
    case ENC_M_R:
        return register_of_class(p_op, s_rule.b_class);
    case ENC_M_M:
        return memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_S:
        return register_of_class(p_op, QEL64_RC_SEG);
    case ENC_M_C:
        return register_of_class(p_op, QEL64_RC_CR);
    case ENC_M_D:
        return register_of_class(p_op, QEL64_RC_DR);
    case ENC_M_V:
    case ENC_M_U:
        return register_of_class(p_op, QEL64_RC_XMM);
    case ENC_M_W:
        return register_of_class(p_op, QEL64_RC_XMM) || memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_P:
    case ENC_M_N:
        return register_of_class(p_op, QEL64_RC_MMX);
    case ENC_M_Q:
        return register_of_class(p_op, QEL64_RC_MMX) || memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_I:
        if (p_op->b_kind != QEL64_OPERAND_IMM)
            return false;
        if (immediate_fits(p_op->i_value, s_rule.b_immbytes, p_form->b_opsize))
            return true;
        if (*pi_miss < MISS_IMM)
            *pi_miss = MISS_IMM;
        return false;
    case ENC_M_J:
        if (p_op->b_kind != QEL64_OPERAND_REL && p_op->b_kind != QEL64_OPERAND_IMM)
            return false;
        p_enc->i_rel_operand = i;
        return true;
    case ENC_M_O:
        return p_op->b_kind == QEL64_OPERAND_MEM && p_op->w_base == QEL64_REG_NONE &&
               p_op->w_index == QEL64_REG_NONE && memsize_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_X:
    case ENC_M_Y:
        return p_op->b_kind == QEL64_OPERAND_MEM && memsize_fits(p_form, p_ctx, i, p_op, pi_miss) &&
               string_operand_fits(p_op, s_rule.b_method == ENC_M_X ? ENC_NUM_RSI : ENC_NUM_RDI,
                                   s_rule.b_method == ENC_M_Y);
    default:
        return false;
    }
}

/* Notes what the bytes need from one matched operand: the reg field, the
 * rm operand, the memory operand, and the byte-register REX rules. */
static void place_operand(const Qel64EncOperandRule &s_rule, const Qel64_Intel64_Operand *p_op, int i,
                          Encoding *p_enc) {
    if (p_op->b_kind == QEL64_OPERAND_REG) {
        unsigned u_class = QEL64_REG_CLASS(p_op->w_reg), u_number = QEL64_REG_NUMBER(p_op->w_reg);
        if (u_class == QEL64_RC_GPR8 && u_number >= ENC_NUM_RSP)
            p_enc->b_rex40 = true;
        if (u_class == QEL64_RC_GPR8H)
            p_enc->i_high8 = i;
    }
    if (p_op->b_kind == QEL64_OPERAND_MEM) {
        p_enc->p_mem = p_op;
        if (s_rule.b_method != ENC_M_Y)
            p_enc->p_seg = p_op;
    }
    if (s_rule.b_place == ENC_P_REG)
        p_enc->i_reg = QEL64_REG_NUMBER(p_op->w_reg);
    else if (s_rule.b_place == ENC_P_RM)
        p_enc->p_rm = p_op;
}

static bool form_fits(const Qel64EncForm *p_form, SizeContext *p_ctx, Encoding *p_enc, int *pi_miss) {
    const SizeContext &s_ctx = *p_ctx;
    if (p_form->b_operands != s_ctx.i_operands)
        return false;
    p_enc->p_form = p_form;
    p_enc->i_reg = p_form->b_digit != 0xff ? p_form->b_digit : 0;
    p_enc->p_rm = nullptr;
    p_enc->p_mem = nullptr;
    p_enc->p_seg = nullptr;
    p_enc->i_rel_operand = -1;
    p_enc->b_rex40 = false;
    p_enc->i_high8 = -1;
    for (int i = 0; i < s_ctx.i_operands; i++) {
        if (!operand_fits(p_form, p_ctx, i, p_enc, pi_miss))
            return false;
    }
    for (int i = 0; i < s_ctx.i_operands; i++)
        place_operand(p_form->s_op[i], &s_ctx.p_operands[i], i, p_enc);
    return true;
}

/* ---- Candidate runs -------------------------------------------------------
 * The quick test mirrors operand_fits: an operand kind or register number
 * that operand_fits can accept for a form operand has its bit set, so a form
 * the test rejects is one form_fits rejects. */

#define ENC_KIND_BITS 16  /* bits of one operand in u_kinds and u_numbers */
#define ENC_KIND_COUNT 16 /* operand kind codes: absent, 12 register classes, memory, immediate, relative */
#define ENC_KIND_MEM 13
#define ENC_KIND_IMM 14
#define ENC_KIND_REL 15
#define ENC_ALL_NUMBERS 0xffffu

static_assert(QEL64_RC_COUNT <= ENC_KIND_MEM, "register classes and operand kinds share 16 bits");

static unsigned kind_bit(unsigned u_kind) {
    return 1u << u_kind;
}

static unsigned class_bits(unsigned u_class) {
    return kind_bit(u_class) | (u_class == QEL64_RC_GPR8 ? kind_bit(QEL64_RC_GPR8H) : 0);
}

/* The operand kinds one form operand can accept. */
static unsigned rule_kinds(const Qel64EncOperandRule &s_rule) {
    const unsigned u_mem = kind_bit(ENC_KIND_MEM);
    switch (s_rule.b_method) {
    case ENC_M_FIXED:
        return kind_bit(s_rule.b_class);
    case ENC_M_CONST:
    case ENC_M_I:
        return kind_bit(ENC_KIND_IMM);
    case ENC_M_E:
        return class_bits(s_rule.b_class) | u_mem;
    case ENC_M_G:
    case ENC_M_R:
        return class_bits(s_rule.b_class);
    case ENC_M_M:
    case ENC_M_O:
    case ENC_M_X:
    case ENC_M_Y:
        return u_mem;
    case ENC_M_S:
        return kind_bit(QEL64_RC_SEG);
    case ENC_M_C:
        return kind_bit(QEL64_RC_CR);
    case ENC_M_D:
        return kind_bit(QEL64_RC_DR);
    case ENC_M_V:
    case ENC_M_U:
        return kind_bit(QEL64_RC_XMM);
    case ENC_M_W:
        return kind_bit(QEL64_RC_XMM) | u_mem;
    case ENC_M_P:
    case ENC_M_N:
        return kind_bit(QEL64_RC_MMX);
    case ENC_M_Q:
        return kind_bit(QEL64_RC_MMX) | u_mem;
    case ENC_M_J:
        return kind_bit(ENC_KIND_REL) | kind_bit(ENC_KIND_IMM);
    default:
        return 0;
    }
}

static Qel64EncCandidate candidate_of(const Qel64EncForm *p_form, int i_form) {
    Qel64EncCandidate s_cand = {0, 0, i_form, -1};
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[i];
        unsigned u_kinds = i < p_form->b_operands ? rule_kinds(s_rule) : kind_bit(0);
        unsigned u_numbers = s_rule.b_method == ENC_M_FIXED ? 1u << (s_rule.b_number & 15) : ENC_ALL_NUMBERS;
        s_cand.u_kinds |= static_cast<uint64_t>(u_kinds) << (ENC_KIND_BITS * i);
        s_cand.u_numbers |= static_cast<uint64_t>(u_numbers) << (ENC_KIND_BITS * i);
    }
    return s_cand;
}

/* One candidate under one key while the runs are built. */
struct RunEntry {
    uint64_t u_key;
    size_t i_order; /* chain order, kept within a key */
    Qel64EncCandidate s_cand;
};

#define ENC_SIG_BITS 4 /* bits of one operand's kind in a run key */

static uint64_t run_key(unsigned u_sig) {
    return static_cast<uint64_t>(u_sig) + 1;
}

static size_t run_slot(uint64_t u_key, size_t i_mask) {
    return static_cast<size_t>((u_key * 0x9e3779b97f4a7c15ull) >> 20) & i_mask;
}

static const Qel64EncCandidate kEndOfRun = {0, 0, -1, -1};

/* Every operand-kind combination a candidate accepts, each as a key. */
static void add_run_entries(const Qel64EncCandidate &s_cand, std::vector<RunEntry> *p_entries) {
    unsigned u_kinds[QEL64_ENC_MAX_OPERANDS];
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++)
        u_kinds[i] = static_cast<unsigned>(s_cand.u_kinds >> (ENC_KIND_BITS * i)) & 0xffffu;
    for (unsigned k0 = 0; k0 < ENC_KIND_COUNT; k0++) {
        if ((u_kinds[0] & kind_bit(k0)) == 0)
            continue;
        for (unsigned k1 = 0; k1 < ENC_KIND_COUNT; k1++) {
            if ((u_kinds[1] & kind_bit(k1)) == 0)
                continue;
            for (unsigned k2 = 0; k2 < ENC_KIND_COUNT; k2++) {
                if ((u_kinds[2] & kind_bit(k2)) == 0)
                    continue;
                unsigned u_sig = k0 | (k1 << ENC_SIG_BITS) | (k2 << (2 * ENC_SIG_BITS));
                p_entries->push_back({run_key(u_sig), p_entries->size(), s_cand});
            }
        }
    }
}

/* The runs of a chain: the distinct candidates of each kinds key in chain
 * order, each run ended by an i_form -1 entry, found through an
 * open-addressed table. Each candidate takes at most three kinds at each
 * operand, so the entries are at most 27 per candidate. */
static int build_runs(Qel64EncChain *p_chain) {
    std::vector<RunEntry> s_entries;
    for (const Qel64EncCandidate *p_cand = p_chain->p_distinct; p_cand->i_form >= 0; ++p_cand)
        add_run_entries(*p_cand, &s_entries);
    std::sort(s_entries.begin(), s_entries.end(), [](const RunEntry &a, const RunEntry &b) {
        return a.u_key != b.u_key ? a.u_key < b.u_key : a.i_order < b.i_order;
    });
    size_t i_keys = 0;
    for (size_t i = 0; i < s_entries.size(); i++)
        if (i == 0 || s_entries[i].u_key != s_entries[i - 1].u_key)
            i_keys++;
    size_t i_slots = 8;
    while (i_slots < 2 * i_keys)
        i_slots *= 2;
    Qel64EncRunSlot *p_slots = static_cast<Qel64EncRunSlot *>(std::calloc(i_slots, sizeof(Qel64EncRunSlot)));
    Qel64EncCandidate *p_runs = static_cast<Qel64EncCandidate *>(
        std::calloc(s_entries.size() + i_keys + 1, sizeof(Qel64EncCandidate)));
    if (p_slots == nullptr || p_runs == nullptr) {
        std::free(p_slots);
        std::free(p_runs);
        return QEL64_ENC_ERR_NOMEM;
    }
    size_t i_mask = i_slots - 1, i_used = 0;
    for (size_t i = 0; i < s_entries.size(); i++) {
        if (i == 0 || s_entries[i].u_key != s_entries[i - 1].u_key) {
            if (i > 0)
                p_runs[i_used++] = kEndOfRun;
            size_t i_slot = run_slot(s_entries[i].u_key, i_mask);
            while (p_slots[i_slot].u_key != 0)
                i_slot = (i_slot + 1) & i_mask;
            p_slots[i_slot] = {s_entries[i].u_key, static_cast<int>(i_used)};
        }
        p_runs[i_used++] = s_entries[i].s_cand;
    }
    p_runs[i_used] = kEndOfRun;
    p_chain->p_runs = p_runs;
    p_chain->p_run_slots = p_slots;
    p_chain->u_run_mask = static_cast<uint32_t>(i_mask);
    return QEL64_ENC_OK;
}

/* The run of a chain for operand kinds u_sig, &kEndOfRun when none takes
 * them. */
static const Qel64EncCandidate *find_run(const Qel64EncChain &s_chain, unsigned u_sig) {
    uint64_t u_key = run_key(u_sig);
    for (size_t i_slot = run_slot(u_key, s_chain.u_run_mask);; i_slot = (i_slot + 1) & s_chain.u_run_mask) {
        const Qel64EncRunSlot &s_slot = s_chain.p_run_slots[i_slot];
        if (s_slot.u_key == u_key)
            return &s_chain.p_runs[s_slot.i_run];
        if (s_slot.u_key == 0)
            return &kEndOfRun;
    }
}

/* ---- The straight-line path ------------------------------------------------
 * The same decisions as operand_fits, place_operand and write_instruction for
 * the operands it takes (see fast_operands_plain), as masks and laid-out
 * bytes. */

/* The values immediate_fits accepts for an immediate of u_imm bytes and an
 * operand of u_size bytes, as two ranges: those that fit the immediate as
 * they are, and those that read at the operand size are a negative number
 * the immediate holds (0xffffffff for a 4-byte operand and a 1-byte
 * immediate). */
static void immediate_ranges(unsigned u_imm, unsigned u_size, Qel64EncFastOperand *p_op) {
    p_op->i_low[1] = 1;
    p_op->i_high[1] = 0; /* empty */
    if (u_imm >= 8) {
        p_op->i_low[0] = INT64_MIN;
        p_op->i_high[0] = INT64_MAX;
        return;
    }
    int64_t i_half = static_cast<int64_t>(1) << (8 * u_imm - 1);
    if (u_size <= u_imm) {
        p_op->i_low[0] = -i_half;
        p_op->i_high[0] = 2 * i_half - 1;
        return;
    }
    p_op->i_low[0] = -i_half;
    p_op->i_high[0] = i_half - 1;
    if (u_size < 8) {
        int64_t i_top = static_cast<int64_t>(1) << (8 * u_size);
        p_op->i_low[1] = i_top - i_half;
        p_op->i_high[1] = i_top - 1;
    }
}

static Qel64EncFastForm fast_form_of(const Qel64EncForm &s_form) {
    Qel64EncFastForm s_fast;
    std::memset(&s_fast, 0, sizeof s_fast);
    s_fast.b_simple = 1;
    s_fast.b_operands = s_form.b_operands;
    s_fast.b_rex = s_form.b_rex;
    uint64_t u_lead = 0, u_opcode = 0;
    unsigned u_lead_length = 0;
    if (s_form.b_fpu == ENC_FPU_WAIT)
        u_lead |= static_cast<uint64_t>(ENC_PREFIX_WAIT) << (8 * u_lead_length++);
    if (s_form.b_prefix != 0)
        u_lead |= static_cast<uint64_t>(s_form.b_prefix) << (8 * u_lead_length++);
    for (unsigned u = 0; u < s_form.b_opcodes; u++)
        u_opcode |= static_cast<uint64_t>(s_form.b_opcode[u]) << (8 * u);
    s_fast.u_head = u_lead | u_opcode << (8 * u_lead_length);
    s_fast.u_head_rex = u_lead | u_opcode << (8 * u_lead_length + 8);
    s_fast.b_head_length = static_cast<uint8_t>(u_lead_length + s_form.b_opcodes);
    s_fast.b_rex_shift = static_cast<uint8_t>(8 * u_lead_length);
    s_fast.b_modrm = s_form.b_modrm;
    s_fast.b_reg = s_form.b_digit != 0xff ? s_form.b_digit : 0;
    s_fast.b_suffix = s_form.b_suffix;
    s_fast.b_suffix_opcode = s_form.b_suffix_opcode;
    s_fast.b_wait = s_form.b_fpu == ENC_FPU_WAIT ? 1 : 0;
    s_fast.b_reg_operand = ENC_FAST_NO_OPERAND;
    s_fast.b_rm_operand = ENC_FAST_NO_OPERAND;
    /* the constant of an IMPLIED_IMM form (int 3) is left to the full match,
     * whose constant check holds any value; this path's holds 1 */
    if ((s_form.b_option & ENC_OPTION_IMPLIED_IMM) != 0)
        s_fast.b_simple = 0;
    for (int i = 0; i < s_form.b_operands; i++) {
        const Qel64EncOperandRule &s_rule = s_form.s_op[i];
        Qel64EncFastOperand &s_op = s_fast.s_op[i];
        s_op.b_place = s_rule.b_place;
        /* as place_operand: a later operand of the same place wins */
        if (s_rule.b_place == ENC_P_REG)
            s_fast.b_reg_operand = static_cast<uint8_t>(i);
        else if (s_rule.b_place == ENC_P_RM)
            s_fast.b_rm_operand = static_cast<uint8_t>(i);
        else if (s_rule.b_place == ENC_P_IMM) {
            s_fast.b_imm_operands = static_cast<uint8_t>(s_fast.b_imm_operands | 1u << i);
            s_fast.b_imm_bytes = static_cast<uint8_t>(s_fast.b_imm_bytes + s_rule.b_immbytes);
        }
        s_op.b_memsize = s_rule.b_memsize;
        s_op.b_immbytes = s_rule.b_immbytes;
        switch (s_rule.b_method) {
        case ENC_M_CONST:
            s_op.b_imm = ENC_FAST_IMM_ONE;
            break;
        case ENC_M_I:
            s_op.b_imm = ENC_FAST_IMM_VALUE;
            immediate_ranges(s_rule.b_immbytes, s_form.b_opsize, &s_op);
            break;
        case ENC_M_E:
        case ENC_M_M:
        case ENC_M_W:
        case ENC_M_Q:
            s_op.b_memory = s_form.b_mod3 ? 0 : 1;
            break;
        case ENC_M_J:
        case ENC_M_O:
        case ENC_M_X:
        case ENC_M_Y:
            s_fast.b_simple = 0;
            break;
        default: /* FIXED G R S C D V U P N: registers, which the run and its quick test decide */
            break;
        }
    }
    return s_fast;
}

/* Whether a memory or immediate operand fits a form operand of a run that
 * takes its kind. A register operand needs no test: the run's key holds its
 * class, which the form operand takes, and the run's quick test its number
 * where the operand is a fixed register. */
static bool fast_operand_fits(const Qel64EncFastOperand &s_rule, const Qel64_Intel64_Operand &s_op) {
    switch (s_op.b_kind) {
    case QEL64_OPERAND_MEM:
        if (!s_rule.b_memory || s_rule.b_memsize == ENC_MEMSIZE_ANY)
            return s_rule.b_memory != 0;
        if (s_rule.b_memsize == ENC_MEMSIZE_DESC)
            return s_op.b_size == QEL64_MEM_TBYTE || s_op.b_size == QEL64_MEM_ANY;
        return s_op.b_size == s_rule.b_memsize;
    default: /* an immediate */
        if (s_rule.b_imm == ENC_FAST_IMM_ONE)
            return s_op.i_value == 1;
        return s_rule.b_imm == ENC_FAST_IMM_VALUE &&
               ((s_op.i_value >= s_rule.i_low[0] && s_op.i_value <= s_rule.i_high[0]) ||
                (s_op.i_value >= s_rule.i_low[1] && s_op.i_value <= s_rule.i_high[1]));
    }
}

/* ---- The choice table ------------------------------------------------------
 * A request's shape (see Qel64EncChoice) picks the straight-line path's form
 * in one probe: every request of one shape fits the same forms, because a
 * form tells registers of a class apart only by the numbers of its fixed
 * registers, memory operands only by size, and immediates only by ranges
 * whose ends are bounds of the value classes. */

#define ENC_CHOICE_PART_BITS 10 /* one operand's kind and detail */
#define ENC_CACHE_LINE 64
#define ENC_CHOICE_KIND_BITS 4
#define ENC_IMM_CLASSES (ENC_IMM_BOUNDS + 1)

static_assert(ENC_KIND_COUNT <= (1u << ENC_CHOICE_KIND_BITS), "an operand kind takes 4 bits of a choice key");
static_assert(ENC_IMM_CLASSES <= (1u << (ENC_CHOICE_PART_BITS - ENC_CHOICE_KIND_BITS)), "value classes");

/* The memory sizes a choice tells apart; its detail is the size itself. A
 * request of another size takes the full match. */
static constexpr uint8_t kChoiceMemSizes[] = {QEL64_MEM_BYTE,   QEL64_MEM_WORD,  QEL64_MEM_DWORD,
                                              QEL64_MEM_FWORD,  QEL64_MEM_QWORD, QEL64_MEM_TBYTE,
                                              QEL64_MEM_XMMWORD};
#define ENC_CHOICE_DETAILS (1u << (ENC_CHOICE_PART_BITS - ENC_CHOICE_KIND_BITS))
static_assert(QEL64_MEM_XMMWORD < ENC_CHOICE_DETAILS, "a memory size is a detail of 6 bits");
static_assert(QEL64_MEM_ANY == 0, "no size is detail 0, which no size in kChoiceMemSizes is");

ENC_HOT uint64_t choice_part(unsigned u_kind, unsigned u_detail) {
    return u_kind | u_detail << ENC_CHOICE_KIND_BITS;
}

ENC_HOT uint64_t choice_key(uint64_t u_parts) {
    return u_parts + 1;
}

/* The value class of an immediate: the count of bounds at or below it (15
 * sorted bounds, four comparisons). Branches rather than selects: predicted,
 * they let the choice key, its probe and the bytes go ahead at once instead
 * of waiting on a chain of four dependent loads. */
static_assert((ENC_IMM_CLASSES & (ENC_IMM_CLASSES - 1)) == 0, "the classes halve down to two");
/* The class of a value known to be u_class or the next. The branch holds
 * an empty asm statement so that GCC keeps it a branch instead of a select
 * (see imm_class). */
ENC_HOT unsigned imm_class_last(const int64_t *p_bounds, int64_t i_value, unsigned u_class) {
    if (i_value >= p_bounds[u_class]) {
        __asm__ volatile("");
        return u_class + 1;
    }
    return u_class;
}

/* The class of a value known to lie in the kCount classes from kFirst on:
 * halves by a comparison each, the indexes known at compile time. */
template <unsigned kFirst, unsigned kCount>
ENC_HOT unsigned imm_class_in(const int64_t *p_bounds, int64_t i_value) {
    if constexpr (kCount == 2) {
        return imm_class_last(p_bounds, i_value, kFirst);
    } else {
        constexpr unsigned kHalf = kCount / 2;
        if (i_value >= p_bounds[kFirst + kHalf - 1])
            return imm_class_in<kFirst + kHalf, kHalf>(p_bounds, i_value);
        return imm_class_in<kFirst, kHalf>(p_bounds, i_value);
    }
}

ENC_HOT unsigned imm_class(const int64_t *p_bounds, int64_t i_value) {
    return imm_class_in<0, ENC_IMM_CLASSES>(p_bounds, i_value);
}

/* The bounds of the value classes from every range a form of the chain
 * accepts. */
static void build_imm_bounds(const Qel64_Intel64_Encoder *p_enc, Qel64EncChain *p_chain) {
    std::vector<int64_t> s_bounds = {1, 2}; /* the constant 1 alone */
    for (const Qel64EncCandidate *p_cand = p_chain->p_distinct; p_cand->i_form >= 0; ++p_cand) {
        const Qel64EncFastForm &s_fast = p_enc->p_fast[p_cand->i_form];
        for (int i = 0; i < s_fast.b_operands; i++) {
            const Qel64EncFastOperand &s_op = s_fast.s_op[i];
            for (int r = 0; s_op.b_imm == ENC_FAST_IMM_VALUE && r < 2; r++) {
                if (s_op.i_low[r] > s_op.i_high[r])
                    continue;
                if (s_op.i_low[r] != INT64_MIN)
                    s_bounds.push_back(s_op.i_low[r]);
                if (s_op.i_high[r] != INT64_MAX)
                    s_bounds.push_back(s_op.i_high[r] + 1);
            }
        }
    }
    std::sort(s_bounds.begin(), s_bounds.end());
    s_bounds.erase(std::unique(s_bounds.begin(), s_bounds.end()), s_bounds.end());
    p_chain->b_imm_classes = s_bounds.size() <= ENC_IMM_BOUNDS ? 1 : 0;
    for (size_t i = 0; i < ENC_IMM_BOUNDS; i++)
        p_chain->i_imm_bounds[i] = p_chain->b_imm_classes && i < s_bounds.size() ? s_bounds[i] : INT64_MAX;
}

#define ENC_REG_NUMBERS 16 /* register numbers a choice tells apart */

/* One operand's part of a key, with an operand of that shape. */
struct ChoicePart {
    uint64_t u_part;
    Qel64_Intel64_Operand s_op;
};

/* The shapes one operand of a request can have, in the order of their
 * kinds; those of kind k are s_parts[i_begin[k]] up to i_begin[k + 1]. */
struct OperandShapes {
    std::vector<ChoicePart> s_parts;
    size_t i_begin[ENC_KIND_COUNT + 1];
};

/* Every shape one operand of a request can have at operand i of a head
 * whose fixed registers there are numbered u_fixed (a bit per number). */
static void operand_shapes(const Qel64EncChain &s_chain, unsigned u_fixed, OperandShapes *p_out) {
    p_out->s_parts.clear();
    /* register numbers as details: each fixed one is a shape of its own;
       the first number that no fixed register has stands for the others */
    unsigned u_numbers[ENC_REG_NUMBERS + 1], u_count = 0;
    bool b_other = false;
    for (unsigned u_number = 0; u_number < ENC_REG_NUMBERS; u_number++) {
        bool b_fixed = ((u_fixed >> u_number) & 1) != 0;
        if (b_fixed || !b_other)
            u_numbers[u_count++] = u_number;
        b_other = b_other || !b_fixed;
    }
    Qel64_Intel64_Operand s_op;
    for (unsigned u_kind = 0; u_kind < ENC_KIND_COUNT; u_kind++) {
        p_out->i_begin[u_kind] = p_out->s_parts.size();
        std::memset(&s_op, 0, sizeof s_op);
        if (u_kind == 0) {
            p_out->s_parts.push_back({choice_part(0, 0), s_op});
        } else if (u_kind < QEL64_RC_COUNT) {
            /* the straight-line path takes no high byte register and rip only as a base */
            if (u_kind == QEL64_RC_GPR8H || u_kind == QEL64_RC_RIP)
                continue;
            s_op.b_kind = QEL64_OPERAND_REG;
            for (unsigned u = 0; u < u_count; u++) {
                bool b_fixed = ((u_fixed >> u_numbers[u]) & 1) != 0;
                s_op.w_reg = QEL64_REG(u_kind, u_numbers[u]);
                p_out->s_parts.push_back({choice_part(u_kind, b_fixed ? u_numbers[u] + 1 : 0), s_op});
            }
        } else if (u_kind == ENC_KIND_MEM) {
            s_op.b_kind = QEL64_OPERAND_MEM;
            /* first a memory operand written without a size (detail 0) */
            p_out->s_parts.push_back({choice_part(ENC_KIND_MEM, QEL64_MEM_ANY), s_op});
            for (uint8_t b_size : kChoiceMemSizes) {
                s_op.b_size = b_size;
                p_out->s_parts.push_back({choice_part(ENC_KIND_MEM, b_size), s_op});
            }
        } else if (u_kind == ENC_KIND_IMM && s_chain.b_imm_classes) {
            s_op.b_kind = QEL64_OPERAND_IMM;
            for (unsigned u_class = 0; u_class < ENC_IMM_CLASSES; u_class++) {
                /* the class's least value; an empty class (two INT64_MAX bounds) has none */
                int64_t i_low = u_class == 0 ? INT64_MIN : s_chain.i_imm_bounds[u_class - 1];
                if (u_class > 0 && u_class < ENC_IMM_BOUNDS && i_low == s_chain.i_imm_bounds[u_class])
                    continue;
                s_op.i_value = i_low;
                p_out->s_parts.push_back({choice_part(ENC_KIND_IMM, u_class), s_op});
            }
        }
    }
    p_out->i_begin[ENC_KIND_COUNT] = p_out->s_parts.size();
}

/* Whether a request whose operand i has this shape, of a kind the candidate
 * takes there, stops at this candidate of the chain: the candidate takes
 * the operand (a register of a class it takes, a fixed register by its
 * number, memory by its size, an immediate by its value class), or it is a
 * form the straight-line path leaves to the full match, which then
 * decides. */
static bool candidate_takes(const Qel64_Intel64_Encoder *p_enc, const Qel64EncCandidate &s_cand, int i,
                            const ChoicePart &s_part) {
    if (s_part.s_op.b_kind == QEL64_OPERAND_NONE)
        return true;
    if (s_part.s_op.b_kind == QEL64_OPERAND_REG)
        return ((s_cand.u_numbers >> (ENC_KIND_BITS * i) >> QEL64_REG_NUMBER(s_part.s_op.w_reg)) & 1) != 0;
    const Qel64EncFastForm &s_fast = p_enc->p_fast[s_cand.i_form];
    return !s_fast.b_simple || fast_operand_fits(s_fast.s_op[i], s_part.s_op);
}

/* The numbers of the fixed registers at each operand of a chain, 16 bits
 * per operand. */
static uint64_t chain_fixed_numbers(const Qel64_Intel64_Encoder *p_enc, const Qel64EncCandidate *p_cand) {
    uint64_t u_fixed = 0;
    for (; p_cand->i_form >= 0; ++p_cand) {
        const Qel64EncForm &s_form = p_enc->p_forms[p_cand->i_form];
        for (int i = 0; i < s_form.b_operands; i++)
            if (s_form.s_op[i].b_method == ENC_M_FIXED)
                u_fixed |= static_cast<uint64_t>(1u << (s_form.s_op[i].b_number & 15)) << (ENC_KIND_BITS * i);
    }
    return u_fixed;
}

struct ChoiceEntry {
    uint64_t u_key;
    const Qel64EncFastForm *p_fast;
    uint8_t b_flags; /* ENC_ENTRY_, of every form taking the key once the entries are merged */
};

/* What an entry's form tells of a key with one memory operand, for the
 * size that operand takes when written without one (see implied_size): the
 * form names a plain size there (the size probe counts it), it is a d64 or
 * f64 form, or it is a form the straight-line path leaves to the full
 * match, whose memory operands it cannot judge. */
#define ENC_ENTRY_SIZED 0x01
#define ENC_ENTRY_D64 0x02 /* with ENC_ENTRY_SIZED: a sized form that is d64 or f64 */
#define ENC_ENTRY_UNSURE 0x04

/* The operand of a key's one memory part, -1 when it has none or more. */
static int key_memory_operand(uint64_t u_key) {
    int i_memory = -1;
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
        uint64_t u_part = ((u_key - 1) >> (ENC_CHOICE_PART_BITS * i)) & ((1u << ENC_CHOICE_PART_BITS) - 1);
        if ((u_part & ((1u << ENC_CHOICE_KIND_BITS) - 1)) != ENC_KIND_MEM)
            continue;
        if (i_memory >= 0)
            return -1;
        i_memory = i;
    }
    return i_memory;
}

/* The detail of operand i's part of a key. */
static unsigned key_detail(uint64_t u_key, int i) {
    return static_cast<unsigned>(((u_key - 1) >> (ENC_CHOICE_PART_BITS * i + ENC_CHOICE_KIND_BITS)) &
                                 (ENC_CHOICE_DETAILS - 1));
}

/* The key with operand i's detail set to u_detail. */
static uint64_t key_with_detail(uint64_t u_key, int i, unsigned u_detail) {
    unsigned u_shift = ENC_CHOICE_PART_BITS * static_cast<unsigned>(i) + ENC_CHOICE_KIND_BITS;
    uint64_t u_parts = (u_key - 1) & ~(static_cast<uint64_t>(ENC_CHOICE_DETAILS - 1) << u_shift);
    return (u_parts | static_cast<uint64_t>(u_detail) << u_shift) + 1;
}

/* An entry's flags for a key, from its form. */
static uint8_t entry_flags(const Qel64_Intel64_Encoder *p_enc, const Qel64EncCandidate &s_cand,
                           uint64_t u_key) {
    int i_memory = key_memory_operand(u_key);
    if (i_memory < 0)
        return 0;
    const Qel64EncForm &s_form = p_enc->p_forms[s_cand.i_form];
    if (!p_enc->p_fast[s_cand.i_form].b_simple)
        return ENC_ENTRY_UNSURE;
    const Qel64EncOperandRule &s_rule = s_form.s_op[i_memory];
    if (s_rule.b_memsize == ENC_MEMSIZE_ANY || s_rule.b_memsize == ENC_MEMSIZE_DESC || s_rule.b_far)
        return 0;
    return s_form.b_default64 ? ENC_ENTRY_SIZED | ENC_ENTRY_D64 : ENC_ENTRY_SIZED;
}

/* The shapes of a chain's requests that one candidate takes, each as an
 * entry (keys in chain order). false, and no entry, when they would bring
 * *pi_budget below 0. */
static bool add_choice_entries(const Qel64_Intel64_Encoder *p_enc, const Qel64EncCandidate &s_cand,
                               const OperandShapes *p_shapes, std::vector<uint64_t> *p_parts,
                               std::vector<ChoiceEntry> *p_entries, int64_t *pi_budget) {
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
        p_parts[i].clear();
        const OperandShapes &s_shapes = p_shapes[i];
        unsigned u_kinds = static_cast<unsigned>(s_cand.u_kinds >> (ENC_KIND_BITS * i)) & ENC_ALL_NUMBERS;
        for (; u_kinds != 0; u_kinds &= u_kinds - 1) {
            unsigned u_kind = static_cast<unsigned>(std::countr_zero(u_kinds));
            for (size_t u = s_shapes.i_begin[u_kind]; u < s_shapes.i_begin[u_kind + 1]; u++)
                if (candidate_takes(p_enc, s_cand, i, s_shapes.s_parts[u]))
                    p_parts[i].push_back(s_shapes.s_parts[u].u_part << (ENC_CHOICE_PART_BITS * i));
        }
    }
    *pi_budget -= static_cast<int64_t>(p_parts[0].size() * p_parts[1].size() * p_parts[2].size());
    if (*pi_budget < 0)
        return false;
    const Qel64EncFastForm *p_fast = &p_enc->p_fast[s_cand.i_form];
    if (!p_fast->b_simple)
        p_fast = nullptr;
    for (uint64_t u_part0 : p_parts[0])
        for (uint64_t u_part1 : p_parts[1])
            for (uint64_t u_part2 : p_parts[2]) {
                uint64_t u_key = choice_key(u_part0 | u_part1 | u_part2);
                p_entries->push_back({u_key, p_fast, entry_flags(p_enc, s_cand, u_key)});
            }
    return true;
}

/* The plan of a choice: its form's ModRM and immediate, and the kind of its
 * rm operand in the key. */
static uint8_t choice_plan(const Qel64EncFastForm *p_fast, uint64_t u_key) {
    if (p_fast == nullptr)
        return ENC_PLAN_FULL_MATCH;
    if (p_fast->b_suffix)
        return ENC_PLAN_GENERAL;
    unsigned u_rm = ENC_PLAN_NO_MODRM;
    if (p_fast->b_modrm && p_fast->b_rm_operand == ENC_FAST_NO_OPERAND) {
        u_rm = ENC_PLAN_RM_NONE;
    } else if (p_fast->b_modrm) {
        uint64_t u_part = ((u_key - 1) >> (ENC_CHOICE_PART_BITS * p_fast->b_rm_operand)) &
                          ((1u << ENC_CHOICE_PART_BITS) - 1);
        u_rm =
            (u_part & ((1u << ENC_CHOICE_KIND_BITS) - 1)) == ENC_KIND_MEM ? ENC_PLAN_RM_MEM : ENC_PLAN_RM_REG;
    } else if (p_fast->b_rm_operand != ENC_FAST_NO_OPERAND) {
        return ENC_PLAN_GENERAL;
    }
    unsigned u_imm = 0;
    if (p_fast->b_imm_operands != 0) {
        unsigned u_first = static_cast<unsigned>(std::countr_zero(p_fast->b_imm_operands));
        u_imm = p_fast->s_op[u_first].b_immbytes;
        if ((p_fast->b_imm_operands & (p_fast->b_imm_operands - 1)) != 0 ||
            (u_imm != 1 && u_imm != 2 && u_imm != 4 && u_imm != 8))
            return ENC_PLAN_GENERAL;
    }
    return static_cast<uint8_t>(u_rm | u_imm << ENC_PLAN_IMM_SHIFT);
}

/* A slot of the choice table: the key, the form, its plan and the fields of
 * the form that the planned writers read. */
static Qel64EncChoice choice_of(uint64_t u_key, const Qel64EncFastForm *p_fast) {
    Qel64EncChoice s_choice;
    std::memset(&s_choice, 0, sizeof s_choice);
    s_choice.u_key = u_key;
    s_choice.p_fast = p_fast;
    s_choice.b_plan = choice_plan(p_fast, u_key);
    if (p_fast == nullptr)
        return s_choice;
    s_choice.u_head = p_fast->u_head;
    s_choice.u_head_rex = p_fast->u_head_rex;
    s_choice.i_form = p_fast->i_form;
    s_choice.b_head_length = p_fast->b_head_length;
    s_choice.b_rex_shift = p_fast->b_rex_shift;
    s_choice.b_rex = p_fast->b_rex;
    s_choice.b_reg = p_fast->b_reg;
    s_choice.b_reg_operand = p_fast->b_reg_operand;
    s_choice.b_rm_operand = p_fast->b_rm_operand;
    s_choice.b_imm_operand =
        p_fast->b_imm_operands != 0 ? static_cast<uint8_t>(std::countr_zero(p_fast->b_imm_operands)) : 0;
    return s_choice;
}

/* What decides which shapes of request a candidate takes (see
 * candidate_takes): its kinds, its fixed registers' numbers, and, for a form
 * the straight-line path writes, what its memory and immediate operands
 * accept. Two candidates of one chain with the same acceptance take the
 * same shapes, so the later one never is a shape's first. */
struct Acceptance {
    uint64_t u_kinds;
    uint64_t u_numbers;
    uint8_t b_simple;
    uint8_t b_default64;
    uint8_t b_far[QEL64_ENC_MAX_OPERANDS];
    uint8_t b_memory[QEL64_ENC_MAX_OPERANDS];
    uint8_t b_memsize[QEL64_ENC_MAX_OPERANDS];
    uint8_t b_imm[QEL64_ENC_MAX_OPERANDS];
    int64_t i_bounds[QEL64_ENC_MAX_OPERANDS][4];
    auto operator<=>(const Acceptance &) const = default;
};

static Acceptance acceptance_of(const Qel64_Intel64_Encoder *p_enc, const Qel64EncCandidate &s_cand) {
    Acceptance s_acc{};
    s_acc.u_kinds = s_cand.u_kinds;
    s_acc.u_numbers = s_cand.u_numbers;
    const Qel64EncFastForm &s_fast = p_enc->p_fast[s_cand.i_form];
    s_acc.b_simple = s_fast.b_simple;
    const Qel64EncForm &s_form = p_enc->p_forms[s_cand.i_form];
    s_acc.b_default64 = s_form.b_default64;
    for (int i = 0; i < s_form.b_operands; i++)
        s_acc.b_far[i] = s_form.s_op[i].b_far;
    if (!s_fast.b_simple)
        return s_acc; /* it takes every memory and immediate shape of its kinds */
    for (int i = 0; i < s_fast.b_operands; i++) {
        const Qel64EncFastOperand &s_op = s_fast.s_op[i];
        s_acc.b_memory[i] = s_op.b_memory;
        s_acc.b_memsize[i] = s_op.b_memory ? s_op.b_memsize : 0;
        s_acc.b_imm[i] = s_op.b_imm;
        if (s_op.b_imm == ENC_FAST_IMM_VALUE) {
            s_acc.i_bounds[i][0] = s_op.i_low[0];
            s_acc.i_bounds[i][1] = s_op.i_high[0];
            s_acc.i_bounds[i][2] = s_op.i_low[1];
            s_acc.i_bounds[i][3] = s_op.i_high[1];
        }
    }
    return s_acc;
}

/* The distinct candidates of the chain that may be some shape's first: one
 * of each acceptance, the earliest in chain order, in chain order. */
static std::vector<const Qel64EncCandidate *> first_acceptances(const Qel64_Intel64_Encoder *p_enc,
                                                                const Qel64EncChain &s_chain) {
    std::vector<std::pair<Acceptance, size_t>> s_keys;
    std::vector<const Qel64EncCandidate *> s_cands;
    for (const Qel64EncCandidate *p_cand = s_chain.p_distinct; p_cand->i_form >= 0; ++p_cand) {
        s_keys.push_back({acceptance_of(p_enc, *p_cand), s_cands.size()});
        s_cands.push_back(p_cand);
    }
    std::sort(s_keys.begin(), s_keys.end());
    std::vector<uint8_t> s_keep(s_cands.size(), 0);
    for (size_t i = 0; i < s_keys.size(); i++)
        if (i == 0 || s_keys[i].first != s_keys[i - 1].first)
            s_keep[s_keys[i].second] = 1;
    std::vector<const Qel64EncCandidate *> s_first;
    for (size_t i = 0; i < s_cands.size(); i++)
        if (s_keep[i])
            s_first.push_back(s_cands[i]);
    return s_first;
}

/* The choices of requests with one memory operand written without a size,
 * as the full match decides them (implied_size): when the forms that take
 * the other operands and a sized memory there name one size between them,
 * or several with a d64 form among those of qword, the request is that of
 * the implied size; otherwise the unsized operand matches the forms that
 * take any size ("-", the pseudo-descriptor), the entries of detail 0. A
 * key that a form the straight-line path leaves to the full match takes is
 * left to the full match. p_entries: merged entries sorted by key; so
 * they stay. */
static void imply_memory_sizes(std::vector<ChoiceEntry> *p_entries) {
    struct Unsized {
        uint64_t u_key; /* the key with detail 0 at its memory operand */
        unsigned u_sizes;
        bool b_default64;
        bool b_unsure;
        int i_memory;
    };
    std::vector<Unsized> s_unsized;
    for (const ChoiceEntry &s_entry : *p_entries) {
        int i_memory = key_memory_operand(s_entry.u_key);
        if (i_memory < 0)
            continue;
        unsigned u_size = key_detail(s_entry.u_key, i_memory);
        bool b_sized = (s_entry.b_flags & ENC_ENTRY_SIZED) != 0 && u_size != QEL64_MEM_ANY;
        s_unsized.push_back({key_with_detail(s_entry.u_key, i_memory, QEL64_MEM_ANY),
                             b_sized ? 1u << u_size : 0,
                             b_sized && u_size == QEL64_MEM_QWORD && (s_entry.b_flags & ENC_ENTRY_D64) != 0,
                             (s_entry.b_flags & ENC_ENTRY_UNSURE) != 0, i_memory});
    }
    std::sort(s_unsized.begin(), s_unsized.end(),
              [](const Unsized &a, const Unsized &b) { return a.u_key < b.u_key; });
    auto find_entry = [p_entries](uint64_t u_key) -> ChoiceEntry * {
        auto it = std::lower_bound(p_entries->begin(), p_entries->end(), u_key,
                                   [](const ChoiceEntry &s_entry, uint64_t u) { return s_entry.u_key < u; });
        return it != p_entries->end() && it->u_key == u_key ? &*it : nullptr;
    };
    std::vector<ChoiceEntry> s_added;
    for (size_t i = 0; i < s_unsized.size();) {
        Unsized s_all = s_unsized[i];
        for (i++; i < s_unsized.size() && s_unsized[i].u_key == s_all.u_key; i++) {
            s_all.u_sizes |= s_unsized[i].u_sizes;
            s_all.b_default64 = s_all.b_default64 || s_unsized[i].b_default64;
            s_all.b_unsure = s_all.b_unsure || s_unsized[i].b_unsure;
        }
        unsigned u_size = 0;
        if (s_all.u_sizes != 0 && (s_all.u_sizes & (s_all.u_sizes - 1)) == 0)
            u_size = static_cast<unsigned>(std::countr_zero(s_all.u_sizes));
        else if (s_all.u_sizes != 0 && s_all.b_default64)
            u_size = QEL64_MEM_QWORD;
        ChoiceEntry s_choice = {s_all.u_key, nullptr, 0};
        if (!s_all.b_unsure && u_size != 0)
            s_choice.p_fast = find_entry(key_with_detail(s_all.u_key, s_all.i_memory, u_size))->p_fast;
        else if (!s_all.b_unsure)
            continue; /* the entry of detail 0, if any, stands */
        ChoiceEntry *p_own = find_entry(s_all.u_key);
        if (p_own != nullptr)
            *p_own = s_choice;
        else
            s_added.push_back(s_choice);
    }
    p_entries->insert(p_entries->end(), s_added.begin(), s_added.end());
    std::sort(p_entries->begin(), p_entries->end(),
              [](const ChoiceEntry &a, const ChoiceEntry &b) { return a.u_key < b.u_key; });
}

/* The one-slot table of a chain without a straight-line path. */
static Qel64EncChoice s_no_choices[1] = {};

/* The choice table of a chain: for each shape, the first candidate of the
 * chain that takes it. The entries are built from one candidate of each
 * acceptance, so their count is that of the distinct shapes the forms take,
 * not forms times shapes; past u_choice_entries_max (ENC_CHOICE_ENTRIES_MAX)
 * the chain keeps the empty table. */
static int build_choices(const Qel64_Intel64_Encoder *p_enc, Qel64EncChain *p_chain) {
    p_chain->p_choices = s_no_choices;
    p_chain->u_choice_mask = 0;
    build_imm_bounds(p_enc, p_chain);
    uint64_t u_fixed = chain_fixed_numbers(p_enc, p_chain->p_distinct);
    p_chain->u_fixed_numbers = u_fixed;
    OperandShapes s_shapes[QEL64_ENC_MAX_OPERANDS];
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++)
        operand_shapes(*p_chain, static_cast<unsigned>(u_fixed >> (ENC_KIND_BITS * i)) & ENC_ALL_NUMBERS,
                       &s_shapes[i]);
    std::vector<ChoiceEntry> s_entries;
    std::vector<uint64_t> s_parts[QEL64_ENC_MAX_OPERANDS];
    int64_t i_budget = p_enc->u_choice_entries_max;
    for (const Qel64EncCandidate *p_cand : first_acceptances(p_enc, *p_chain))
        if (!add_choice_entries(p_enc, *p_cand, s_shapes, s_parts, &s_entries, &i_budget))
            return QEL64_ENC_ERR_NOMEM;
    /* the first entry of each key in chain order wins; the flags are those
       of every form that takes the key */
    std::stable_sort(s_entries.begin(), s_entries.end(),
                     [](const ChoiceEntry &a, const ChoiceEntry &b) { return a.u_key < b.u_key; });
    size_t i_keys = 0;
    for (size_t i = 0; i < s_entries.size(); i++) {
        if (i == 0 || s_entries[i].u_key != s_entries[i - 1].u_key)
            s_entries[i_keys++] = s_entries[i];
        else
            s_entries[i_keys - 1].b_flags |= s_entries[i].b_flags;
    }
    s_entries.resize(i_keys);
    imply_memory_sizes(&s_entries);
    i_keys = s_entries.size();
    size_t i_slots = 8;
    /* at most three quarters full */
    while (4 * i_keys > 3 * i_slots)
        i_slots *= 2;
    static_assert(sizeof(Qel64EncChoice) == ENC_CACHE_LINE, "a choice slot is one cache line");
    Qel64EncChoice *p_choices =
        static_cast<Qel64EncChoice *>(std::aligned_alloc(ENC_CACHE_LINE, i_slots * sizeof(Qel64EncChoice)));
    if (p_choices == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    std::memset(static_cast<void *>(p_choices), 0, i_slots * sizeof(Qel64EncChoice));
    size_t i_mask = i_slots - 1;
    for (size_t i = 0; i < i_keys; i++) {
        size_t i_slot = run_slot(s_entries[i].u_key, i_mask);
        while (p_choices[i_slot].u_key != 0)
            i_slot = (i_slot + 1) & i_mask;
        p_choices[i_slot] = choice_of(s_entries[i].u_key, s_entries[i].p_fast);
    }
    p_chain->p_choices = p_choices;
    p_chain->u_choice_mask = static_cast<uint32_t>(i_mask);
    return QEL64_ENC_OK;
}

/* ---- Chains, mapped at open and built on first use -------------------------- */

int Qel64_Intel64_Encoder_MapChains(Qel64_Intel64_Encoder *p_enc) {
    int i_forms = p_enc->i_forms;
    size_t i_slots = i_forms > 0 ? static_cast<size_t>(i_forms) : 1;
    /* every record once, plus one end entry per chain (at most one per record) */
    p_enc->p_candidates =
        static_cast<Qel64EncCandidate *>(std::calloc(2 * i_slots, sizeof(Qel64EncCandidate)));
    p_enc->p_candidate_at = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    p_enc->pi_head_of = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    p_enc->p_fast = static_cast<Qel64EncFastForm *>(std::calloc(i_slots, sizeof(Qel64EncFastForm)));
    p_enc->p_chains = static_cast<Qel64EncChain *>(std::calloc(i_slots, sizeof(Qel64EncChain)));
    if (p_enc->p_candidates == nullptr || p_enc->p_candidate_at == nullptr || p_enc->pi_head_of == nullptr ||
        p_enc->p_fast == nullptr || p_enc->p_chains == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    /* a head is a record no other record links to */
    for (int i = 0; i < i_forms; i++) {
        p_enc->pi_head_of[i] = i;
        p_enc->p_candidate_at[i] = -1;
    }
    for (int i = 0; i < i_forms; i++) {
        int i_next = p_enc->p_forms[i].i_next;
        if (i_next >= 0 && i_next < i_forms)
            p_enc->pi_head_of[i_next] = -1;
    }
    int i_used = 0;
    for (int i_head = 0; i_head < i_forms; i_head++) {
        if (p_enc->pi_head_of[i_head] != i_head)
            continue;
        /* a sound database's chain ends within the record count */
        int i_steps = i_forms;
        for (int i_form = i_head; i_form >= 0 && i_form < i_forms && i_steps-- > 0;
             i_form = p_enc->p_forms[i_form].i_next) {
            p_enc->pi_head_of[i_form] = i_head;
            p_enc->p_candidate_at[i_form] = i_used++;
        }
        i_used++; /* the end entry */
    }
    return QEL64_ENC_OK;
}

/* The forms of a walk that no request tells apart: the same operand rules,
 * options and byte counts; the values of opcode bytes, the /digit (0 to 7,
 * never a REX bit), REX's bits and the prefix byte beyond what it allows
 * differ in the bytes only. */
struct WalkIdentity {
    uint8_t b_bytes[sizeof(Qel64EncForm)];
    auto operator<=>(const WalkIdentity &) const = default;
};

static WalkIdentity walk_identity(const Qel64EncForm &s_form) {
    Qel64EncForm s_key;
    std::memcpy(&s_key, &s_form, sizeof s_key);
    s_key.i_next = 0;
    std::memset(s_key.b_opcode, 0, sizeof s_key.b_opcode);
    s_key.b_suffix_opcode = 0;
    s_key.b_digit = 0;
    s_key.b_rex = s_form.b_rex != 0 ? ENC_REX_BASE : 0;
    s_key.b_prefix = s_form.b_prefix == 0 || s_form.b_prefix == ENC_PREFIX_DATA16 ? s_form.b_prefix : 1;
    s_key.b_fpu = s_form.b_fpu == ENC_FPU_WAIT ? ENC_FPU_WAIT : 0;
    WalkIdentity s_id;
    std::memcpy(s_id.b_bytes, &s_key, sizeof s_key);
    return s_id;
}

/* Sets i_same of the i_count candidates of a chain from i_at on. */
static void mark_same_forms(const Qel64_Intel64_Encoder *p_enc, int i_at, int i_count) {
    std::vector<std::pair<WalkIdentity, int>> s_keys;
    s_keys.reserve(static_cast<size_t>(i_count));
    for (int i = i_at; i < i_at + i_count; i++)
        s_keys.push_back({walk_identity(p_enc->p_forms[p_enc->p_candidates[i].i_form]), i});
    std::sort(s_keys.begin(), s_keys.end());
    int i_first = -1;
    for (size_t i = 0; i < s_keys.size(); i++) {
        if (i == 0 || s_keys[i].first != s_keys[i - 1].first)
            i_first = s_keys[i].second;
        else
            p_enc->p_candidates[s_keys[i].second].i_same = i_first;
    }
}

/* p_distinct: the chain's own entries when every form is distinct, else a
 * copy of the distinct ones. */
static int build_distinct(const Qel64_Intel64_Encoder *p_enc, Qel64EncChain *p_chain, int i_at, int i_count) {
    Qel64EncCandidate *p_chain_cands = &p_enc->p_candidates[i_at];
    int i_distinct = 0;
    for (int i = 0; i < i_count; i++)
        i_distinct += p_chain_cands[i].i_same < 0 ? 1 : 0;
    if (i_distinct == i_count) {
        p_chain->p_distinct = p_chain_cands;
        return QEL64_ENC_OK;
    }
    Qel64EncCandidate *p_copy =
        static_cast<Qel64EncCandidate *>(std::malloc((static_cast<size_t>(i_distinct) + 1) * sizeof *p_copy));
    if (p_copy == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    int i_used = 0;
    for (int i = 0; i < i_count; i++)
        if (p_chain_cands[i].i_same < 0)
            p_copy[i_used++] = p_chain_cands[i];
    p_copy[i_used] = kEndOfRun;
    p_chain->p_distinct = p_copy;
    return QEL64_ENC_OK;
}

/* Decodes the chain of i_head and builds its tables. What cannot be built
 * for want of memory is left out, and the walks and the full match do
 * without it with the same result: no runs, the chain's forms with the
 * quick test; no choices, the full match; no distinct list, every form. */
static void build_chain(const Qel64_Intel64_Encoder *p_enc, int i_head) {
    Qel64EncChain *p_chain = &p_enc->p_chains[i_head];
    int i_at = p_enc->p_candidate_at[i_head];
    int i_count = 0;
    for (int i_form = i_head; i_form >= 0 && i_form < p_enc->i_forms && p_enc->pi_head_of[i_form] == i_head &&
                              p_enc->p_candidate_at[i_form] == i_at + i_count;
         i_form = p_enc->p_forms[i_form].i_next) {
        Qel64_Intel64_Encoder_DecodeForm(p_enc, i_form);
        p_enc->p_fast[i_form] = fast_form_of(p_enc->p_forms[i_form]);
        p_enc->p_fast[i_form].i_form = i_form;
        p_enc->p_candidates[i_at + i_count] = candidate_of(&p_enc->p_forms[i_form], i_form);
        i_count++;
    }
    p_enc->p_candidates[i_at + i_count] = kEndOfRun;
    p_chain->p_distinct = &p_enc->p_candidates[i_at];
    p_chain->p_choices = s_no_choices;
    p_chain->u_choice_mask = 0;
    try {
        mark_same_forms(p_enc, i_at, i_count);
    } catch (const std::bad_alloc &) {
        return; /* every form stays distinct */
    }
    if (build_distinct(p_enc, p_chain, i_at, i_count) != QEL64_ENC_OK) {
        for (int i = i_at; i < i_at + i_count; i++)
            p_enc->p_candidates[i].i_same = -1;
        return;
    }
    try {
        build_runs(p_chain);
    } catch (const std::bad_alloc &) {
    }
    try {
        build_choices(p_enc, p_chain);
    } catch (const std::bad_alloc &) {
        p_chain->p_choices = s_no_choices;
        p_chain->u_choice_mask = 0;
    }
}

static bool chain_ready(const Qel64EncChain &s_chain) {
    return __atomic_load_n(&s_chain.u_state, __ATOMIC_ACQUIRE) == ENC_CHAIN_READY;
}

const Qel64EncChain *Qel64_Intel64_Encoder_PrepareChain(const Qel64_Intel64_Encoder *p_enc, int i_record) {
    int i_head = p_enc->pi_head_of[i_record];
    if (i_head < 0)
        return nullptr;
    Qel64EncChain *p_chain = &p_enc->p_chains[i_head];
    if (chain_ready(*p_chain))
        return p_chain;
    std::lock_guard<std::mutex> s_lock(*static_cast<std::mutex *>(p_enc->p_build_lock));
    if (p_chain->u_state != ENC_CHAIN_READY) {
        build_chain(p_enc, i_head);
        __atomic_store_n(&p_chain->u_state, ENC_CHAIN_READY, __ATOMIC_RELEASE);
    }
    return p_chain;
}

void Qel64_Intel64_Encoder_FreeChains(Qel64_Intel64_Encoder *p_enc) {
    if (p_enc->p_chains == nullptr || p_enc->pi_head_of == nullptr || p_enc->p_candidates == nullptr)
        return;
    for (int i_head = 0; i_head < p_enc->i_forms; i_head++) {
        Qel64EncChain &s_chain = p_enc->p_chains[i_head];
        if (p_enc->pi_head_of[i_head] != i_head || s_chain.u_state != ENC_CHAIN_READY)
            continue;
        if (s_chain.p_choices != s_no_choices)
            std::free(s_chain.p_choices);
        std::free(s_chain.p_runs);
        std::free(s_chain.p_run_slots);
        if (s_chain.p_distinct != &p_enc->p_candidates[p_enc->p_candidate_at[i_head]])
            std::free(s_chain.p_distinct);
    }
}

/* The forms of a chain from one record on, of those a walk can tell
 * apart (a form whose i_same the walk has passed gives the outcome of that
 * one again): all of them, or only those that pass the quick test of the
 * operands' kinds. The chain of i_first is built (see
 * Qel64_Intel64_Encoder_PrepareChain). */
class FormWalk {
  public:
    FormWalk(const Qel64_Intel64_Encoder *p_enc, int i_first, const Qel64_Intel64_Operand *p_operands,
             int i_operands, bool b_filter)
        : p_enc_(p_enc), i_next_(i_first), i_steps_(p_enc->i_forms) {
        int i_at = p_enc->p_candidate_at[i_first];
        if (i_at < 0)
            return; /* in no chain: by the links */
        /* from a head, its distinct forms; from inside a chain, the rest of
           the chain, skipping the forms seen again */
        bool b_head = p_enc->pi_head_of[i_first] == i_first;
        const Qel64EncChain &s_chain = p_enc->p_chains[p_enc->pi_head_of[i_first]];
        p_cand_ = b_head ? s_chain.p_distinct : &p_enc->p_candidates[i_at];
        i_start_ = b_head ? INT32_MAX : i_at;
        if (!b_filter)
            return;
        unsigned u_sig = 0;
        for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
            unsigned u_kind = 0, u_number = 0;
            if (i < i_operands) {
                const Qel64_Intel64_Operand &s_op = p_operands[i];
                if (s_op.b_kind == QEL64_OPERAND_REG) {
                    u_kind = QEL64_REG_CLASS(s_op.w_reg);
                    u_number = 1u << (QEL64_REG_NUMBER(s_op.w_reg) & 15);
                } else {
                    u_kind = s_op.b_kind == QEL64_OPERAND_MEM   ? ENC_KIND_MEM
                             : s_op.b_kind == QEL64_OPERAND_IMM ? ENC_KIND_IMM
                                                                : ENC_KIND_REL;
                }
            }
            u_kinds_ |= static_cast<uint64_t>(kind_bit(u_kind)) << (ENC_KIND_BITS * i);
            u_numbers_ |= static_cast<uint64_t>(u_number) << (ENC_KIND_BITS * i);
            u_sig |= u_kind << (ENC_SIG_BITS * i);
        }
        /* from a head, only the forms that take these kinds */
        if (b_head && s_chain.p_run_slots != nullptr)
            p_cand_ = find_run(s_chain, u_sig);
    }
    /* The next form, -1 at the end. */
    int Next() {
        if (p_cand_ != nullptr) {
            for (; p_cand_->i_form >= 0; ++p_cand_)
                if ((p_cand_->u_kinds & u_kinds_) == u_kinds_ &&
                    (p_cand_->u_numbers & u_numbers_) == u_numbers_ && p_cand_->i_same < i_start_)
                    return (p_cand_++)->i_form;
            return -1;
        }
        /* A sound database's chain ends within the record count. */
        int i_form = i_next_;
        if (i_form < 0 || i_steps_-- <= 0)
            return -1;
        i_next_ = p_enc_->p_forms[i_form].i_next;
        return i_form;
    }

  private:
    const Qel64_Intel64_Encoder *p_enc_;
    const Qel64EncCandidate *p_cand_ = nullptr;
    uint64_t u_kinds_ = 0, u_numbers_ = 0;
    int i_start_ = INT32_MAX; /* a form whose i_same is at or past it was seen */
    int i_next_;
    int i_steps_;
};

/* ---- Bytes ---------------------------------------------------------------- */

struct Writer {
    uint8_t *pb_out;
    int i_length;
    int i_rip_disp; /* offset of a rip-relative disp32 to fix, -1 none */
    const Qel64_Intel64_Operand *p_rip;
    void Put(uint8_t b) { pb_out[i_length++] = b; }
    void PutValue(int64_t i_value, unsigned u_bytes) {
        for (unsigned u = 0; u < u_bytes; u++)
            Put(static_cast<uint8_t>(static_cast<uint64_t>(i_value) >> (8 * u)));
    }
};

static uint8_t default_segment(const Qel64_Intel64_Operand *p_mem) {
    unsigned u_base_class = QEL64_REG_CLASS(p_mem->w_base);
    unsigned u_number = QEL64_REG_NUMBER(p_mem->w_base); /* r12 and r13 default to ds */
    if (is_gpr_class(u_base_class) && (u_number == ENC_NUM_RSP || u_number == ENC_NUM_RBP))
        return ENC_SEG_SS;
    return ENC_SEG_DS;
}

static void write_prefixes(const Encoding &s_enc, int i_prefixes, Writer *p_out) {
    const Qel64EncForm *p_form = s_enc.p_form;
    if (p_form->b_fpu == ENC_FPU_WAIT)
        p_out->Put(ENC_PREFIX_WAIT);
    const Qel64_Intel64_Operand *p_seg = s_enc.p_seg;
    if ((i_prefixes & QEL64_PREFIX_NOTRACK) != 0)
        p_out->Put(ENC_PREFIX_NOTRACK); /* the ds byte: an override can only be ds */
    else if (p_seg != nullptr && p_seg->w_seg != QEL64_REG_NONE &&
             QEL64_REG_NUMBER(p_seg->w_seg) != default_segment(p_seg))
        p_out->Put(b_segment_prefix[QEL64_REG_NUMBER(p_seg->w_seg)]);
    /* a written addr32 beside a 32-bit address is that address's one 67 */
    if ((s_enc.p_mem != nullptr && is_addr32(s_enc.p_mem)) || (i_prefixes & QEL64_PREFIX_ADDR32) != 0)
        p_out->Put(ENC_PREFIX_ADDR32);
    if ((i_prefixes & QEL64_PREFIX_DATA16) != 0)
        p_out->Put(ENC_PREFIX_DATA16);
    if (p_form->b_prefix != 0)
        p_out->Put(p_form->b_prefix);
    if ((i_prefixes & QEL64_PREFIX_LOCK) != 0)
        p_out->Put(ENC_PREFIX_LOCK);
    if ((i_prefixes & (QEL64_PREFIX_REP | QEL64_PREFIX_REPE)) != 0)
        p_out->Put(ENC_PREFIX_REP);
    if ((i_prefixes & QEL64_PREFIX_REPNE) != 0)
        p_out->Put(ENC_PREFIX_REPNE);
}

static uint8_t rex_of(const Encoding &s_enc) {
    uint8_t b_rex = s_enc.p_form->b_rex;
    if (s_enc.i_reg >= 8)
        b_rex |= ENC_REX_BASE | ENC_REX_R;
    const Qel64_Intel64_Operand *p_rm = s_enc.p_rm;
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_REG && QEL64_REG_NUMBER(p_rm->w_reg) >= 8)
        b_rex |= ENC_REX_BASE | ENC_REX_B;
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        if (is_gpr_class(QEL64_REG_CLASS(p_rm->w_base)) && QEL64_REG_NUMBER(p_rm->w_base) >= 8)
            b_rex |= ENC_REX_BASE | ENC_REX_B;
        if (p_rm->w_index != QEL64_REG_NONE && QEL64_REG_NUMBER(p_rm->w_index) >= 8)
            b_rex |= ENC_REX_BASE | ENC_REX_X;
    }
    if (s_enc.b_rex40)
        b_rex |= ENC_REX_BASE;
    return b_rex;
}

static uint8_t scale_bits(unsigned u_scale) {
    return u_scale == 8 ? 3 : u_scale == 4 ? 2 : u_scale == 2 ? 1 : 0;
}

static void write_memory(const Qel64_Intel64_Operand *p_mem, unsigned u_reg, Writer *p_out) {
    unsigned u_reg_bits = (u_reg & 7) << 3;
    unsigned u_base_class = QEL64_REG_CLASS(p_mem->w_base);
    bool b_index = p_mem->w_index != QEL64_REG_NONE;
    unsigned u_index = b_index ? QEL64_REG_NUMBER(p_mem->w_index) & 7 : ENC_SIB_NO_INDEX;
    unsigned u_ss = b_index ? scale_bits(p_mem->b_scale) : 0;
    if (u_base_class == QEL64_RC_RIP) {
        p_out->Put(static_cast<uint8_t>(u_reg_bits | ENC_RM_DISP32));
        if ((p_mem->b_flags & QEL64_MEMF_RIP_TARGET) != 0) {
            p_out->i_rip_disp = p_out->i_length;
            p_out->p_rip = p_mem;
        }
        p_out->PutValue(p_mem->i_value, 4);
        return;
    }
    if (p_mem->w_base == QEL64_REG_NONE) {
        /* [disp32] and [index*s + disp32]: SIB with base 101 and mod 0 */
        p_out->Put(static_cast<uint8_t>(u_reg_bits | ENC_RM_SIB));
        p_out->Put(static_cast<uint8_t>((u_ss << 6) | (u_index << 3) | ENC_SIB_NO_BASE));
        p_out->PutValue(p_mem->i_value, 4);
        return;
    }
    unsigned u_base = QEL64_REG_NUMBER(p_mem->w_base) & 7;
    int64_t i_disp = p_mem->i_value;
    /* rbp and r13 as base have no mod-0 form: they take disp8 0 */
    unsigned u_mod = (i_disp == 0 && u_base != ENC_NUM_RBP) ? 0 : fits_signed(i_disp, 1) ? 1 : 2;
    if (b_index || u_base == ENC_NUM_RSP) {
        p_out->Put(static_cast<uint8_t>((u_mod << 6) | u_reg_bits | ENC_RM_SIB));
        p_out->Put(static_cast<uint8_t>((u_ss << 6) | (u_index << 3) | u_base));
    } else {
        p_out->Put(static_cast<uint8_t>((u_mod << 6) | u_reg_bits | u_base));
    }
    if (u_mod == 1)
        p_out->PutValue(i_disp, 1);
    else if (u_mod == 2)
        p_out->PutValue(i_disp, 4);
}

static void write_modrm(const Encoding &s_enc, Writer *p_out) {
    const Qel64_Intel64_Operand *p_rm = s_enc.p_rm;
    unsigned u_reg = static_cast<unsigned>(s_enc.i_reg);
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        write_memory(p_rm, u_reg, p_out);
        return;
    }
    unsigned u_rm = p_rm != nullptr ? QEL64_REG_NUMBER(p_rm->w_reg) & 7 : 0;
    p_out->Put(static_cast<uint8_t>(0xc0 | ((u_reg & 7) << 3) | u_rm));
}

/* The most bytes any form can produce: 9b, a segment, 67, the prefix
 * column, f0 f3 f2, REX, three opcode bytes, ModRM, SIB, disp32 and three
 * 8-byte immediates. Bytes are built here and copied out only when they
 * are an instruction of at most QEL64_ENC_MAX_BYTES. */
#define ENC_WORK_BYTES (7 + 1 + 3 + 6 + 3 * 8)

enum WriteResult { WRITE_OK, WRITE_REL_RANGE, WRITE_DISP_RANGE, WRITE_TOO_LONG };

/* Copies 0 to 15 bytes as two overlapping fixed-size moves (one byte
 * alone): much cheaper than a library call or a byte loop for a length
 * known only at run time. */
static void copy_short(uint8_t *pb_to, const uint8_t *pb_from, size_t i_count) {
    if (i_count >= 8) {
        std::memcpy(pb_to, pb_from, 8);
        std::memcpy(pb_to + i_count - 8, pb_from + i_count - 8, 8);
    } else if (i_count >= 4) {
        std::memcpy(pb_to, pb_from, 4);
        std::memcpy(pb_to + i_count - 4, pb_from + i_count - 4, 4);
    } else if (i_count >= 2) {
        std::memcpy(pb_to, pb_from, 2);
        std::memcpy(pb_to + i_count - 2, pb_from + i_count - 2, 2);
    } else if (i_count == 1) {
        pb_to[0] = pb_from[0];
    }
}

/* Writes the whole instruction; a relative operand's offset is measured
 * from the end, so it is written last into its place. Fails when the
 * relative offset or the rip displacement does not fit, or when the bytes
 * pass QEL64_ENC_MAX_BYTES; pb_out is then left alone. */
static WriteResult write_instruction(const Encoding &s_enc, const SizeContext &s_ctx, int i_prefixes,
                                     int64_t i_address, uint8_t *pb_out, int *pi_length) {
    const Qel64EncForm *p_form = s_enc.p_form;
    uint8_t b_work[ENC_WORK_BYTES];
    Writer s_out = {b_work, 0, -1, nullptr};
    write_prefixes(s_enc, i_prefixes, &s_out);
    uint8_t b_rex = rex_of(s_enc);
    if (b_rex != 0)
        s_out.Put(b_rex);
    for (int i = 0; i < p_form->b_opcodes; i++)
        s_out.Put(p_form->b_opcode[i]);
    if (p_form->b_modrm)
        write_modrm(s_enc, &s_out);
    if (p_form->b_suffix)
        s_out.Put(p_form->b_suffix_opcode);
    int i_rel_at = -1;
    for (int i = 0; i < s_ctx.i_operands; i++) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[i];
        const Qel64_Intel64_Operand &s_op = s_ctx.p_operands[i];
        if (s_rule.b_place == ENC_P_REL)
            i_rel_at = s_out.i_length;
        if (s_rule.b_place == ENC_P_IMM || s_rule.b_place == ENC_P_MOFFS || s_rule.b_place == ENC_P_REL)
            s_out.PutValue(s_op.i_value, s_rule.b_immbytes);
    }
    int64_t i_end = i_address + s_out.i_length;
    if (i_rel_at >= 0) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[s_enc.i_rel_operand];
        int64_t i_offset =
            static_cast<int64_t>(static_cast<uint64_t>(s_ctx.p_operands[s_enc.i_rel_operand].i_value) -
                                 static_cast<uint64_t>(i_end));
        if (!fits_signed(i_offset, s_rule.b_immbytes))
            return WRITE_REL_RANGE;
        s_out.i_length = i_rel_at;
        s_out.PutValue(i_offset, s_rule.b_immbytes);
    }
    if (s_out.i_rip_disp >= 0) {
        int64_t i_offset =
            static_cast<int64_t>(static_cast<uint64_t>(s_out.p_rip->i_value) - static_cast<uint64_t>(i_end));
        if (!fits_signed(i_offset, 4))
            return WRITE_DISP_RANGE;
        int i_keep = s_out.i_length;
        s_out.i_length = s_out.i_rip_disp;
        s_out.PutValue(i_offset, 4);
        s_out.i_length = i_keep;
    }
    if (s_out.i_length > QEL64_ENC_MAX_BYTES)
        return WRITE_TOO_LONG;
    copy_short(pb_out, b_work, static_cast<size_t>(s_out.i_length));
    *pi_length = s_out.i_length;
    return WRITE_OK;
}

/* ---- Checks before matching ------------------------------------------------ */

static bool register_valid(uint16_t w_reg) {
    unsigned u_class = QEL64_REG_CLASS(w_reg), u_number = QEL64_REG_NUMBER(w_reg);
    if (u_class == 0 || u_class >= QEL64_RC_COUNT)
        return false;
    if (u_class == QEL64_RC_GPR8H)
        return u_number >= 4 && u_number <= 7;
    return u_number < b_class_numbers[u_class];
}

static int check_memory(const Qel64_Intel64_Operand *p_op, int i, Qel64_Intel64_EncodeError *p_error) {
    unsigned u_base_class = QEL64_REG_CLASS(p_op->w_base), u_index_class = QEL64_REG_CLASS(p_op->w_index);
    if ((p_op->w_base != QEL64_REG_NONE && !register_valid(p_op->w_base)) ||
        (p_op->w_index != QEL64_REG_NONE && !register_valid(p_op->w_index)) ||
        (p_op->w_seg != QEL64_REG_NONE &&
         (!register_valid(p_op->w_seg) || QEL64_REG_CLASS(p_op->w_seg) != QEL64_RC_SEG)))
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, i,
                                              "operand %d: bad register", i + 1);
    if (p_op->w_base != QEL64_REG_NONE && u_base_class != QEL64_RC_GPR64 && u_base_class != QEL64_RC_GPR32 &&
        u_base_class != QEL64_RC_RIP)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                              "a base register must be a 64- or 32-bit register or rip");
    if (p_op->w_index != QEL64_REG_NONE) {
        if (u_index_class != QEL64_RC_GPR64 && u_index_class != QEL64_RC_GPR32)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "an index register must be a 64- or 32-bit register");
        if (QEL64_REG_NUMBER(p_op->w_index) == ENC_NUM_RSP)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "rsp cannot be an index register");
        if (u_base_class == QEL64_RC_RIP)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "rip-relative addresses take no index");
        if (p_op->w_base != QEL64_REG_NONE && u_base_class != u_index_class)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "base and index registers of different sizes");
    }
    unsigned u_scale = p_op->b_scale;
    if (u_scale != 0 && u_scale != 1 && u_scale != 2 && u_scale != 4 && u_scale != 8)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_SCALE, 0, i,
                                              "invalid scale %u: the scale is 1, 2, 4 or 8", u_scale);
    return QEL64_ENC_OK;
}

static int check_operands(const Qel64_Intel64_Operand *p_operands, int i_operands,
                          Qel64_Intel64_EncodeError *p_error) {
    if (i_operands < 0 || i_operands > QEL64_ENC_MAX_OPERANDS)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, -1,
                                              "%d operands: an instruction has at most 3", i_operands);
    for (int i = 0; i < i_operands; i++) {
        const Qel64_Intel64_Operand *p_op = &p_operands[i];
        int i_result = QEL64_ENC_OK;
        if (p_op->b_kind == QEL64_OPERAND_REG && !register_valid(p_op->w_reg))
            i_result = Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, i,
                                                      "operand %d: bad register 0x%04x", i + 1, p_op->w_reg);
        else if (p_op->b_kind == QEL64_OPERAND_MEM)
            i_result = check_memory(p_op, i, p_error);
        else if (p_op->b_kind == QEL64_OPERAND_NONE || p_op->b_kind > QEL64_OPERAND_REL)
            i_result = Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, i,
                                                      "operand %d: bad kind %u", i + 1, p_op->b_kind);
        if (i_result != QEL64_ENC_OK)
            return i_result;
    }
    return QEL64_ENC_OK;
}

/* ---- Error texts ------------------------------------------------------------ */

static const char *register_kind(unsigned u_class) {
    static const char *const pstr_kinds[QEL64_RC_COUNT] = {"?",  "r8", "r8",  "r16", "r32", "r64", "sreg",
                                                           "st", "mm", "xmm", "cr",  "dr",  "rip"};
    return u_class < QEL64_RC_COUNT ? pstr_kinds[u_class] : "?";
}

static const char *operand_kind(const Qel64_Intel64_Operand *p_op) {
    switch (p_op->b_kind) {
    case QEL64_OPERAND_REG:
        return register_kind(QEL64_REG_CLASS(p_op->w_reg));
    case QEL64_OPERAND_MEM:
        switch (p_op->b_size) {
        case QEL64_MEM_BYTE:
            return "m8";
        case QEL64_MEM_WORD:
            return "m16";
        case QEL64_MEM_DWORD:
            return "m32";
        case QEL64_MEM_FWORD:
            return "m48";
        case QEL64_MEM_QWORD:
            return "m64";
        case QEL64_MEM_TBYTE:
            return "m80";
        case QEL64_MEM_XMMWORD:
            return "m128";
        case QEL64_MEM_YMMWORD:
            return "m256";
        case QEL64_MEM_ZMMWORD:
            return "m512";
        default:
            return "m";
        }
    case QEL64_OPERAND_IMM:
        return fits_either(p_op->i_value, 1)   ? "imm8"
               : fits_either(p_op->i_value, 2) ? "imm16"
               : fits_either(p_op->i_value, 4) ? "imm32"
                                               : "imm64";
    case QEL64_OPERAND_REL:
        return "rel";
    default:
        return "?";
    }
}

int Qel64_Intel64_Encoder_FormatKinds(const Qel64_Intel64_Operand *p_operands, int i_operands, char *str_out,
                                      size_t i_size) {
    int i_used = std::snprintf(str_out, i_size, "(");
    for (int i = 0; i < i_operands && i_used > 0 && static_cast<size_t>(i_used) < i_size; i++)
        i_used += std::snprintf(str_out + i_used, i_size - static_cast<size_t>(i_used), "%s%s",
                                i > 0 ? ", " : "", operand_kind(&p_operands[i]));
    if (i_used > 0 && static_cast<size_t>(i_used) < i_size)
        i_used += std::snprintf(str_out + i_used, i_size - static_cast<size_t>(i_used), ")");
    return i_used;
}

static int first_operand_of_kind(const Qel64_Intel64_Operand *p_operands, int i_operands, int i_kind) {
    for (int i = 0; i < i_operands; i++)
        if (p_operands[i].b_kind == i_kind)
            return i;
    return -1;
}

static int report_miss(int i_miss, const char *pstr_name, const Qel64_Intel64_Operand *p_operands,
                       int i_operands, int i_high8, Qel64_Intel64_EncodeError *p_error) {
    char str_kinds[64];
    switch (i_miss) {
    case MISS_LENGTH:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_TOO_LONG, 0, -1,
            "the form of %s that takes these operands is longer than 15 bytes", pstr_name);
    case MISS_PREFIX:
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_PREFIX, 0, -1,
                                              "this prefix is not allowed with %s and these operands",
                                              pstr_name);
    case MISS_REX:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_REX_REGISTER, 0, i_high8,
            "ah, ch, dh and bh cannot be used in an instruction that needs a REX "
            "prefix");
    case MISS_REL:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_REL_RANGE, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_REL),
            "branch target out of range for %s", pstr_name);
    case MISS_IMM:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_IMM_RANGE, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_IMM), "immediate out of range for %s",
            pstr_name);
    case MISS_DISP:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_DISP_RANGE, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_MEM),
            "displacement out of range: it must fit 32 bits");
    case MISS_SIZE:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_SIZE_MISSING, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_MEM),
            "ambiguous operand size for %s: write byte ptr, word ptr, ...", pstr_name);
    default:
        Qel64_Intel64_Encoder_FormatKinds(p_operands, i_operands, str_kinds, sizeof str_kinds);
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_NO_FORM, 0, -1, "no form of %s takes %s",
                                              pstr_name, str_kinds);
    }
}

/* data16 writes 66 where GNU as does: not beside a 66 of the form, not on
 * an xmm or mm form (GNU as refuses both), and not where GNU as would also
 * shrink an operand to 16 bits (a relative offset, the imm32 of push). */
static bool data16_allowed(const Qel64EncForm *p_form) {
    if (p_form->b_prefix == ENC_PREFIX_DATA16 || p_form->b_relative)
        return false;
    for (int i = 0; i < p_form->b_operands; i++) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[i];
        if (s_rule.b_method == ENC_M_V || s_rule.b_method == ENC_M_W || s_rule.b_method == ENC_M_U ||
            s_rule.b_method == ENC_M_P || s_rule.b_method == ENC_M_Q || s_rule.b_method == ENC_M_N)
            return false;
        if (s_rule.b_method == ENC_M_I && s_rule.b_immbytes == 4 && p_form->b_default64)
            return false;
    }
    return true;
}

/* addr32 writes 67: not on a relative form (GNU as drops or changes it),
 * and every memory operand addressed through 32-bit registers or eip (GNU
 * as refuses 64-bit ones and rip, and gives an absolute address beside the
 * accumulator the 32-bit moffs form, 67 a1, that no form holds). The one
 * string operand of stos lods scas ins outs may name rsi or rdi, then read
 * as esi and edi; GNU as refuses that beside a second string operand (movs
 * cmps). */
static bool addr32_allowed(const Qel64EncForm *p_form, const Qel64_Intel64_Operand *p_operands,
                           int i_operands) {
    if (p_form->b_relative)
        return false;
    int i_strings = 0;
    bool b_wide_string = false;
    for (int i = 0; i < i_operands; i++) {
        bool b_string = p_form->s_op[i].b_method == ENC_M_X || p_form->s_op[i].b_method == ENC_M_Y;
        bool b_wide = p_operands[i].b_kind == QEL64_OPERAND_MEM && !is_addr32(&p_operands[i]);
        if (b_wide && !b_string)
            return false;
        i_strings += b_string ? 1 : 0;
        b_wide_string = b_wide_string || b_wide;
    }
    return !(b_wide_string && i_strings > 1);
}

/* Which written prefixes a form allows: lock only with a memory
 * destination. */
static bool prefixes_allowed(const Qel64EncForm *p_form, const Qel64_Intel64_Operand *p_operands,
                             int i_operands, int i_prefixes) {
    if ((i_prefixes & QEL64_PREFIX_LOCK) != 0 &&
        ((p_form->b_option & ENC_OPTION_LOCK) == 0 || i_operands == 0 ||
         p_operands[0].b_kind != QEL64_OPERAND_MEM))
        return false;
    if ((i_prefixes & QEL64_PREFIX_REP) != 0 && (p_form->b_option & ENC_OPTION_REP) == 0)
        return false;
    if ((i_prefixes & (QEL64_PREFIX_REPE | QEL64_PREFIX_REPNE)) != 0 &&
        (p_form->b_option & ENC_OPTION_REPE_REPNE) == 0)
        return false;
    if ((i_prefixes & QEL64_PREFIX_NOTRACK) != 0) {
        if ((p_form->b_option & ENC_OPTION_NOTRACK) == 0)
            return false;
        /* notrack is the ds segment byte: no other override beside it */
        for (int i = 0; i < i_operands; i++)
            if (p_operands[i].b_kind == QEL64_OPERAND_MEM && p_operands[i].w_seg != QEL64_REG_NONE &&
                p_operands[i].w_seg != QEL64_REG(QEL64_RC_SEG, ENC_SEG_DS))
                return false;
    }
    if ((i_prefixes & QEL64_PREFIX_DATA16) != 0 && !data16_allowed(p_form))
        return false;
    if ((i_prefixes & QEL64_PREFIX_ADDR32) != 0 && !addr32_allowed(p_form, p_operands, i_operands))
        return false;
    return true;
}

/* The one memory operand written without a size, or -1. */
static int unsized_memory(const Qel64_Intel64_Operand *p_operands, int i_operands) {
    for (int i = 0; i < i_operands; i++)
        if (p_operands[i].b_kind == QEL64_OPERAND_MEM && p_operands[i].b_size == QEL64_MEM_ANY)
            return i;
    return -1;
}

/* The probe: the size an unsized memory operand takes, or 0 when the forms
 * leave it open (then MISS_SIZE when more than one size fits). */
static unsigned implied_size(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic,
                             const Qel64_Intel64_Operand *p_operands, int i_operands, bool b_filter,
                             int *pi_miss) {
    SizeContext s_probe = {p_operands, i_operands, true, 0, false, 0};
    int i_probe_miss = MISS_KINDS;
    FormWalk s_walk(p_enc, i_mnemonic, p_operands, i_operands, b_filter);
    for (int i_form = s_walk.Next(); i_form >= 0; i_form = s_walk.Next()) {
        const Qel64EncForm *p_form = &p_enc->p_forms[i_form];
        Encoding s_enc;
        s_probe.u_form_size = 0;
        if (!form_fits(p_form, &s_probe, &s_enc, &i_probe_miss) || s_probe.u_form_size == 0)
            continue;
        s_probe.u_sizes |= 1u << s_probe.u_form_size;
        if (p_form->b_default64 && s_probe.u_form_size == QEL64_MEM_QWORD)
            s_probe.b_default64 = true;
    }
    if (s_probe.u_sizes == 0) {
        /* no size fits: the reason is what else failed (a displacement...) */
        if (i_probe_miss > *pi_miss)
            *pi_miss = i_probe_miss;
        return 0;
    }
    if ((s_probe.u_sizes & (s_probe.u_sizes - 1)) == 0) {
        unsigned u_size = 0;
        while ((s_probe.u_sizes >> u_size) != 1)
            u_size++;
        return u_size;
    }
    if (s_probe.b_default64)
        return QEL64_MEM_QWORD;
    *pi_miss = MISS_SIZE;
    return 0;
}

/* Whether the straight-line path takes these operands: registers, sized
 * memory with a 64-bit base (or none, or rip) and no segment, immediates; all
 * of them such that check_operands accepts them and that no written prefix,
 * 67, segment byte, REX refusal or later fix-up can concern them. *pu_sig
 * gets the run key's operand kinds, as FormWalk computes it. */
/* Per register word (class << 8 | number) below QEL64_RC_COUNT << 8: what
 * the straight-line path may take it as. */
#define ENC_FAST_REGISTER 0x01 /* a register operand check_operands accepts, not ah-bh or rip */
#define ENC_FAST_REX40 0x02    /* spl bpl sil dil, r8b-r15b: a byte register that needs a REX */
#define ENC_FAST_BASE 0x04     /* no register, or a 64-bit base, or rip */
#define ENC_FAST_INDEX 0x08    /* no register, or a 64-bit index other than rsp */
#define ENC_FAST_SEGMENT 0x10  /* a segment register check_operands accepts as an override */
#define ENC_FAST_WORDS 65536   /* every register word: no bound to test */

struct FastRegisters {
    uint8_t b_flags[ENC_FAST_WORDS] = {};
    constexpr FastRegisters() {
        const uint8_t b_numbers[QEL64_RC_COUNT] = {0, 16, 8, 16, 16, 16, 6, 8, 8, 16, 16, 16, 2};
        for (unsigned u_class = 1; u_class < QEL64_RC_COUNT; u_class++) {
            for (unsigned u_number = 0; u_number < b_numbers[u_class]; u_number++) {
                unsigned u_word = u_class << 8 | u_number;
                if (u_class != QEL64_RC_GPR8H && u_class != QEL64_RC_RIP)
                    b_flags[u_word] |= ENC_FAST_REGISTER;
                if (u_class == QEL64_RC_GPR8 && u_number >= ENC_NUM_RSP)
                    b_flags[u_word] |= ENC_FAST_REX40;
                if (u_class == QEL64_RC_SEG)
                    b_flags[u_word] |= ENC_FAST_SEGMENT;
                if (u_class == QEL64_RC_GPR64)
                    b_flags[u_word] |= ENC_FAST_BASE | (u_number != ENC_NUM_RSP ? ENC_FAST_INDEX : 0);
            }
        }
        b_flags[QEL64_REG_NONE] = ENC_FAST_BASE | ENC_FAST_INDEX;
        b_flags[QEL64_REG(QEL64_RC_RIP, 0)] |= ENC_FAST_BASE;
    }
};
static constexpr FastRegisters kFastRegisters;

ENC_HOT unsigned fast_flags(uint16_t w_reg) {
    return kFastRegisters.b_flags[w_reg];
}

/* The scales check_operands accepts: 0 (taken as 1), 1, 2, 4, 8. */
#define ENC_FAST_SCALES 0x117u

/* What of a memory operand the planned writers leave out: a segment
 * override or a rip target, written by write_with_extras. Gathered with the
 * register flags (ENC_FAST_REX40) in one word, beside a memory operand
 * without a size and the count of memory operands. */
#define ENC_FAST_EXTRA_SEGMENT 0x100
#define ENC_FAST_EXTRA_RIP_TARGET 0x200
#define ENC_FAST_UNSIZED 0x400
#define ENC_FAST_MEMORY_ONE 0x1000 /* added per memory operand */

/* Whether the straight-line path takes these operands: registers, memory
 * of a size the choices tell apart (or none) with a 64-bit base (or none,
 * or rip), immediates; all of them such that check_operands accepts them
 * and that no written prefix, 67, REX refusal or relative fix-up can
 * concern them. A segment override or a rip target is taken on the one
 * memory operand of a request (*pu_extras), and so is a memory operand
 * without a size. *pu_parts gets the operands' parts of the choice key. */
template <int kOperands>
ENC_HOT bool fast_operands_n(const Qel64EncChain &s_chain, const Qel64_Intel64_Operand *p_operands,
                             uint64_t *pu_parts, bool *pb_rex40, unsigned *pu_extras) {
    uint64_t u_fixed = s_chain.u_fixed_numbers;
    uint64_t u_parts = 0;
    unsigned u_flags = 0;
#pragma GCC unroll 3
    for (int i = 0; i < kOperands; i++) {
        const Qel64_Intel64_Operand &s_op = p_operands[i];
        uint64_t u_part;
        if (s_op.b_kind == QEL64_OPERAND_REG) {
            unsigned u_reg_flags = fast_flags(s_op.w_reg);
            if ((u_reg_flags & ENC_FAST_REGISTER) == 0)
                return false;
            u_flags |= u_reg_flags;
            unsigned u_number = QEL64_REG_NUMBER(s_op.w_reg);
            u_part = choice_part(QEL64_REG_CLASS(s_op.w_reg), 0);
            if (((u_fixed >> (ENC_KIND_BITS * static_cast<unsigned>(i) + u_number)) & 1) != 0)
                u_part = choice_part(QEL64_REG_CLASS(s_op.w_reg), u_number + 1);
        } else if (s_op.b_kind == QEL64_OPERAND_MEM) {
            bool b_rip = QEL64_REG_CLASS(s_op.w_base) == QEL64_RC_RIP;
            bool b_target = b_rip && (s_op.b_flags & QEL64_MEMF_RIP_TARGET) != 0;
            if (s_op.b_size >= ENC_CHOICE_DETAILS || (s_op.b_flags & ~QEL64_MEMF_RIP_TARGET) != 0 ||
                s_op.b_scale > 8 || ((ENC_FAST_SCALES >> s_op.b_scale) & 1) == 0 ||
                (fast_flags(s_op.w_base) & ENC_FAST_BASE) == 0 ||
                (fast_flags(s_op.w_index) & ENC_FAST_INDEX) == 0 ||
                (s_op.w_index != QEL64_REG_NONE && b_rip) || (!b_target && !fits_signed(s_op.i_value, 4)))
                return false;
            if (s_op.w_seg != QEL64_REG_NONE) {
                if ((fast_flags(s_op.w_seg) & ENC_FAST_SEGMENT) == 0)
                    return false;
                u_flags |= ENC_FAST_EXTRA_SEGMENT;
            }
            u_flags += ENC_FAST_MEMORY_ONE | (b_target ? ENC_FAST_EXTRA_RIP_TARGET : 0) |
                       (s_op.b_size == QEL64_MEM_ANY ? ENC_FAST_UNSIZED : 0);
            u_part = choice_part(ENC_KIND_MEM, s_op.b_size);
        } else if (s_op.b_kind == QEL64_OPERAND_IMM) {
            u_part = choice_part(ENC_KIND_IMM, imm_class(s_chain.i_imm_bounds, s_op.i_value));
        } else {
            return false;
        }
        u_parts |= u_part << (ENC_CHOICE_PART_BITS * i);
    }
    /* an unsized operand (implied_size looks at the first), an override or
       a rip target only on a request's one memory operand */
    if (u_flags >= 2 * ENC_FAST_MEMORY_ONE &&
        (u_flags & (ENC_FAST_EXTRA_SEGMENT | ENC_FAST_EXTRA_RIP_TARGET | ENC_FAST_UNSIZED)) != 0)
        return false;
    *pu_parts = u_parts;
    *pb_rex40 = (u_flags & ENC_FAST_REX40) != 0;
    *pu_extras = u_flags & (ENC_FAST_EXTRA_SEGMENT | ENC_FAST_EXTRA_RIP_TARGET);
    return true;
}

ENC_HOT bool fast_operands_plain(const Qel64EncChain &s_chain, const Qel64_Intel64_Operand *p_operands,
                                 int i_operands, uint64_t *pu_parts, bool *pb_rex40, unsigned *pu_extras) {
    switch (i_operands) {
    case 0:
        return fast_operands_n<0>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras);
    case 1:
        return fast_operands_n<1>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras);
    case 2:
        return fast_operands_n<2>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras);
    default:
        return fast_operands_n<3>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras);
    }
}

/* The form the choice table holds for a key, nullptr when none or when the
 * full match decides. */
ENC_HOT const Qel64EncChoice *find_choice(const Qel64EncChain &s_chain, uint64_t u_key) {
    for (size_t i_slot = run_slot(u_key, s_chain.u_choice_mask);;
         i_slot = (i_slot + 1) & s_chain.u_choice_mask) {
        const Qel64EncChoice &s_choice = s_chain.p_choices[i_slot];
        if (s_choice.u_key == u_key)
            return &s_choice;
        if (s_choice.u_key == 0)
            return nullptr;
    }
}

/* Up to eight bytes, first byte lowest, and their count. */
struct FastBytes {
    uint64_t u_bytes;
    unsigned u_count;
};

/* u_count (0 to 8) bytes of u_bytes at pb_at with at most two overlapping
 * stores and nothing beyond them (the host is little-endian, asserted in
 * qel64_intel64_dbfile.h). Stores straight from registers: bytes assembled
 * in memory and loaded back as wider words stall on the failed
 * store-to-load forwarding. */
ENC_HOT void store_bytes(uint8_t *pb_at, uint64_t u_bytes, unsigned u_count) {
    if (u_count >= 4) {
        uint32_t u_first = static_cast<uint32_t>(u_bytes);
        uint32_t u_last = static_cast<uint32_t>(u_bytes >> (8 * (u_count - 4)));
        std::memcpy(pb_at, &u_first, 4);
        std::memcpy(pb_at + u_count - 4, &u_last, 4);
    } else if (u_count >= 2) {
        uint16_t u_first = static_cast<uint16_t>(u_bytes);
        uint16_t u_last = static_cast<uint16_t>(u_bytes >> (8 * (u_count - 2)));
        std::memcpy(pb_at, &u_first, 2);
        std::memcpy(pb_at + u_count - 2, &u_last, 2);
    } else if (u_count == 1) {
        pb_at[0] = static_cast<uint8_t>(u_bytes);
    }
}

/* An immediate of u_count (at most 8) bytes at pb_at, least significant first. */
ENC_HOT void store_immediate(uint8_t *pb_at, uint64_t u_value, unsigned u_count) {
    if (u_count == 8) {
        std::memcpy(pb_at, &u_value, 8);
    } else {
        store_bytes(pb_at, u_value, u_count);
    }
}

/* ModRM, SIB and displacement of a memory operand checked by
 * fast_operands_plain, as write_memory writes them; its REX bits X and B
 * are added to *pu_rex. */
ENC_HOT FastBytes fast_memory(const Qel64_Intel64_Operand &s_mem, unsigned u_reg, unsigned *pu_rex) {
    unsigned u_reg_bits = (u_reg & 7) << 3;
    bool b_index = s_mem.w_index != QEL64_REG_NONE;
    unsigned u_index = b_index ? QEL64_REG_NUMBER(s_mem.w_index) & 7 : ENC_SIB_NO_INDEX;
    unsigned u_ss = b_index ? scale_bits(s_mem.b_scale) : 0;
    uint64_t u_disp32 = static_cast<uint32_t>(s_mem.i_value);
    if (b_index && QEL64_REG_NUMBER(s_mem.w_index) >= 8)
        *pu_rex |= ENC_REX_BASE | ENC_REX_X;
    if (s_mem.w_base == QEL64_REG_NONE)
        return {(u_reg_bits | ENC_RM_SIB) | ((u_ss << 6) | (u_index << 3) | ENC_SIB_NO_BASE) << 8 |
                    u_disp32 << 16,
                6};
    if (QEL64_REG_CLASS(s_mem.w_base) == QEL64_RC_RIP)
        return {(u_reg_bits | ENC_RM_DISP32) | u_disp32 << 8, 5};
    /* a 64-bit base */
    if (QEL64_REG_NUMBER(s_mem.w_base) >= 8)
        *pu_rex |= ENC_REX_BASE | ENC_REX_B;
    unsigned u_base = QEL64_REG_NUMBER(s_mem.w_base) & 7;
    unsigned u_mod = (s_mem.i_value == 0 && u_base != ENC_NUM_RBP) ? 0
                     : fits_signed(s_mem.i_value, 1)               ? 1
                                                                   : 2;
    FastBytes s_out = {(u_mod << 6) | u_reg_bits | u_base, 1};
    if (b_index || u_base == ENC_NUM_RSP)
        s_out = {((u_mod << 6) | u_reg_bits | ENC_RM_SIB) | ((u_ss << 6) | (u_index << 3) | u_base) << 8, 2};
    if (u_mod == 1)
        return {s_out.u_bytes | (u_disp32 & 0xff) << (8 * s_out.u_count), s_out.u_count + 1};
    if (u_mod == 2)
        return {s_out.u_bytes | u_disp32 << (8 * s_out.u_count), s_out.u_count + 4};
    return s_out;
}

/* The bytes of a straight-line form, any form: REX, the head, ModRM/SIB/
 * displacement or a register ModRM, a suffix opcode, the immediates. */
ENC_HOT int write_general(const Qel64EncFastForm &s_fast, const Qel64_Intel64_Operand *p_operands,
                          bool b_rex40, uint8_t *pb_out, int *pi_length) {
    unsigned u_reg = s_fast.b_reg_operand != ENC_FAST_NO_OPERAND
                         ? QEL64_REG_NUMBER(p_operands[s_fast.b_reg_operand].w_reg)
                         : s_fast.b_reg;
    const Qel64_Intel64_Operand *p_rm =
        s_fast.b_rm_operand != ENC_FAST_NO_OPERAND ? &p_operands[s_fast.b_rm_operand] : nullptr;
    unsigned u_rex =
        s_fast.b_rex | (b_rex40 ? ENC_REX_BASE : 0) | (u_reg >= 8 ? ENC_REX_BASE | ENC_REX_R : 0);
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_REG) {
        if (QEL64_REG_NUMBER(p_rm->w_reg) >= 8)
            u_rex |= ENC_REX_BASE | ENC_REX_B;
    } else if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        if (QEL64_REG_CLASS(p_rm->w_base) == QEL64_RC_GPR64 && QEL64_REG_NUMBER(p_rm->w_base) >= 8)
            u_rex |= ENC_REX_BASE | ENC_REX_B;
        if (p_rm->w_index != QEL64_REG_NONE && QEL64_REG_NUMBER(p_rm->w_index) >= 8)
            u_rex |= ENC_REX_BASE | ENC_REX_X;
    }
    uint64_t u_head =
        u_rex != 0 ? s_fast.u_head_rex | static_cast<uint64_t>(u_rex) << s_fast.b_rex_shift : s_fast.u_head;
    unsigned u_head_length = s_fast.b_head_length + (u_rex != 0 ? 1u : 0u);
    FastBytes s_body = {0, 0};
    if (s_fast.b_modrm) {
        if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
            unsigned u_rex_again = 0; /* u_rex has them already */
            s_body = fast_memory(*p_rm, u_reg, &u_rex_again);
        } else {
            unsigned u_rm = p_rm != nullptr ? QEL64_REG_NUMBER(p_rm->w_reg) & 7 : 0;
            s_body = {0xc0 | ((u_reg & 7) << 3) | u_rm, 1};
        }
    }
    if (s_fast.b_suffix)
        s_body = {s_body.u_bytes | static_cast<uint64_t>(s_fast.b_suffix_opcode) << (8 * s_body.u_count),
                  s_body.u_count + 1};
    unsigned u_length = u_head_length + s_body.u_count + s_fast.b_imm_bytes;
    if (u_length > QEL64_ENC_MAX_BYTES)
        return -1;
    store_bytes(pb_out, u_head, u_head_length);
    uint8_t *pb_at = pb_out + u_head_length;
    store_bytes(pb_at, s_body.u_bytes, s_body.u_count);
    pb_at += s_body.u_count;
    for (unsigned u_imms = s_fast.b_imm_operands; u_imms != 0; u_imms &= u_imms - 1) {
        int i = std::countr_zero(u_imms);
        store_immediate(pb_at, static_cast<uint64_t>(p_operands[i].i_value), s_fast.s_op[i].b_immbytes);
        pb_at += s_fast.s_op[i].b_immbytes;
    }
    *pi_length = static_cast<int>(u_length);
    return s_fast.i_form;
}

/* The bytes of a form whose plan is kRm and kImm (see ENC_PLAN_): the same
 * bytes as write_general, with the places known. */
template <unsigned kRm, unsigned kImm>
ENC_HOT int write_planned(const Qel64EncChoice &s_fast, const Qel64_Intel64_Operand *p_operands, bool b_rex40,
                          uint8_t *pb_out, int *pi_length) {
    unsigned u_reg = s_fast.b_reg_operand != ENC_FAST_NO_OPERAND
                         ? QEL64_REG_NUMBER(p_operands[s_fast.b_reg_operand].w_reg)
                         : s_fast.b_reg;
    unsigned u_rex =
        s_fast.b_rex | (b_rex40 ? ENC_REX_BASE : 0) | (u_reg >= 8 ? ENC_REX_BASE | ENC_REX_R : 0);
    FastBytes s_body = {0, 0};
    if constexpr (kRm == ENC_PLAN_RM_NONE) {
        s_body = {0xc0 | ((u_reg & 7) << 3), 1};
    } else if constexpr (kRm == ENC_PLAN_RM_REG) {
        unsigned u_rm = QEL64_REG_NUMBER(p_operands[s_fast.b_rm_operand].w_reg);
        u_rex |= u_rm >= 8 ? ENC_REX_BASE | ENC_REX_B : 0;
        s_body = {0xc0 | ((u_reg & 7) << 3) | (u_rm & 7), 1};
    } else if constexpr (kRm == ENC_PLAN_RM_MEM) {
        const Qel64_Intel64_Operand &s_mem = p_operands[s_fast.b_rm_operand];
        s_body = fast_memory(s_mem, u_reg, &u_rex);
    }
    uint64_t u_head =
        u_rex != 0 ? s_fast.u_head_rex | static_cast<uint64_t>(u_rex) << s_fast.b_rex_shift : s_fast.u_head;
    unsigned u_head_length = s_fast.b_head_length + (u_rex != 0 ? 1u : 0u);
    unsigned u_length = u_head_length + s_body.u_count + kImm;
    if (u_length > QEL64_ENC_MAX_BYTES)
        return -1;
    if (u_length <= 8) {
        /* the whole instruction in one word, written by two stores at most */
        uint64_t u_all = u_head | s_body.u_bytes << (8 * u_head_length);
        if constexpr (kImm != 0 && kImm < 8) {
            uint64_t u_imm = static_cast<uint64_t>(p_operands[s_fast.b_imm_operand].i_value);
            u_all |= (u_imm & ((1ull << (8 * kImm)) - 1)) << (8 * (u_head_length + s_body.u_count));
        }
        if (kImm < 8) {
            store_bytes(pb_out, u_all, u_length);
            *pi_length = static_cast<int>(u_length);
            return s_fast.i_form;
        }
    }
    store_bytes(pb_out, u_head, u_head_length);
    uint8_t *pb_at = pb_out + u_head_length;
    if constexpr (kRm == ENC_PLAN_RM_MEM)
        store_bytes(pb_at, s_body.u_bytes, s_body.u_count);
    else if constexpr (kRm != ENC_PLAN_NO_MODRM)
        pb_at[0] = static_cast<uint8_t>(s_body.u_bytes);
    pb_at += s_body.u_count;
    if constexpr (kImm != 0) {
        uint64_t u_value = static_cast<uint64_t>(p_operands[s_fast.b_imm_operand].i_value);
        if constexpr (kImm == 1) {
            pb_at[0] = static_cast<uint8_t>(u_value);
        } else if constexpr (kImm == 2) {
            uint16_t u_word = static_cast<uint16_t>(u_value);
            std::memcpy(pb_at, &u_word, 2);
        } else if constexpr (kImm == 4) {
            uint32_t u_dword = static_cast<uint32_t>(u_value);
            std::memcpy(pb_at, &u_dword, 4);
        } else {
            std::memcpy(pb_at, &u_value, 8);
        }
    }
    *pi_length = static_cast<int>(u_length);
    return s_fast.i_form;
}

/* The bytes of a straight-line form for a memory operand with a segment
 * override or a rip target (see fast_operands_n): the segment byte, unless
 * it is the address's default, before the rest (after 9b, which this
 * leaves to the full match), and the rip displacement measured from the
 * instruction's end; -1 and nothing written when the full match must
 * decide (the displacement does not fit 32 bits, or past 15 bytes). */
static int write_with_extras(const Qel64EncChoice &s_choice, const Qel64_Intel64_Operand *p_operands,
                             bool b_rex40, int64_t i_address, uint8_t *pb_out, int *pi_length)
    __attribute__((noinline));
static int write_with_extras(const Qel64EncChoice &s_choice, const Qel64_Intel64_Operand *p_operands,
                             bool b_rex40, int64_t i_address, uint8_t *pb_out, int *pi_length) {
    if (s_choice.p_fast == nullptr)
        return -1;
    const Qel64EncFastForm &s_fast = *s_choice.p_fast;
    if (s_fast.b_rm_operand == ENC_FAST_NO_OPERAND ||
        p_operands[s_fast.b_rm_operand].b_kind != QEL64_OPERAND_MEM)
        return -1;
    const Qel64_Intel64_Operand &s_mem = p_operands[s_fast.b_rm_operand];
    unsigned u_lead = 0;
    uint8_t b_segment = 0;
    if (s_mem.w_seg != QEL64_REG_NONE && QEL64_REG_NUMBER(s_mem.w_seg) != default_segment(&s_mem)) {
        if (s_fast.b_wait)
            return -1;
        b_segment = b_segment_prefix[QEL64_REG_NUMBER(s_mem.w_seg)];
        u_lead = 1;
    }
    uint8_t b_work[ENC_WORK_BYTES];
    int i_length = 0;
    if (write_general(s_fast, p_operands, b_rex40, b_work, &i_length) < 0)
        return -1;
    unsigned u_length = u_lead + static_cast<unsigned>(i_length);
    if (u_length > QEL64_ENC_MAX_BYTES)
        return -1;
    if (QEL64_REG_CLASS(s_mem.w_base) == QEL64_RC_RIP && (s_mem.b_flags & QEL64_MEMF_RIP_TARGET) != 0) {
        /* ModRM and disp32 are the body: the suffix opcode and the immediates follow */
        unsigned u_disp_at = static_cast<unsigned>(i_length) - s_fast.b_imm_bytes - s_fast.b_suffix - 4;
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(s_mem.i_value) -
                                                static_cast<uint64_t>(i_address) - u_length);
        if (!fits_signed(i_offset, 4))
            return -1;
        uint32_t u_disp = static_cast<uint32_t>(i_offset);
        std::memcpy(b_work + u_disp_at, &u_disp, 4);
    }
    if (u_lead != 0)
        pb_out[0] = b_segment;
    copy_short(pb_out + u_lead, b_work, static_cast<size_t>(i_length));
    *pi_length = static_cast<int>(u_length);
    return s_fast.i_form;
}

/* The straight-line path: the form the choice table holds for the shape of
 * these operands, its bytes written straight into pb_out. The same form and
 * bytes as encode_walk; -1 when it cannot decide (another kind of operand,
 * a form it leaves to the full match first in the chain, or no form fits,
 * whose reason the full walk finds), and then nothing is written. */
ENC_HOT int encode_fast(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic,
                        const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                        uint8_t *pb_out, int *pi_length) {
    uint64_t u_parts = 0;
    bool b_rex40 = false;
    unsigned u_extras = 0;
    /* choices are kept at heads only, so a record inside a chain finds none
       (and is never made ready), nor does a chain before its first use,
       which the full match builds */
    const Qel64EncChain &s_chain = p_enc->p_chains[i_mnemonic];
    if (!chain_ready(s_chain) || i_operands < 0 || i_operands > QEL64_ENC_MAX_OPERANDS ||
        !fast_operands_plain(s_chain, p_operands, i_operands, &u_parts, &b_rex40, &u_extras))
        return -1;
    const Qel64EncChoice *p_choice = find_choice(s_chain, choice_key(u_parts));
    if (p_choice == nullptr)
        return -1;
    if (u_extras != 0)
        return write_with_extras(*p_choice, p_operands, b_rex40, i_address, pb_out, pi_length);
    /* a jump on the plan, predicted, to a writer that knows the places of
       the form's bytes */
    switch (p_choice->b_plan) {
#define ENC_PLAN_CASE(rm_, imm_)                                                                             \
    case (rm_) | (imm_) << ENC_PLAN_IMM_SHIFT:                                                               \
        return write_planned<(rm_), (imm_)>(*p_choice, p_operands, b_rex40, pb_out, pi_length);
#define ENC_PLAN_CASES(rm_)                                                                                  \
    ENC_PLAN_CASE(rm_, 0)                                                                                    \
    ENC_PLAN_CASE(rm_, 1) ENC_PLAN_CASE(rm_, 2) ENC_PLAN_CASE(rm_, 4) ENC_PLAN_CASE(rm_, 8)
        ENC_PLAN_CASES(ENC_PLAN_NO_MODRM)
        ENC_PLAN_CASES(ENC_PLAN_RM_NONE)
        ENC_PLAN_CASES(ENC_PLAN_RM_REG)
        ENC_PLAN_CASES(ENC_PLAN_RM_MEM)
#undef ENC_PLAN_CASES
#undef ENC_PLAN_CASE
    case ENC_PLAN_FULL_MATCH:
        return -1;
    default:
        return write_general(*p_choice->p_fast, p_operands, b_rex40, pb_out, pi_length);
    }
}

static int encode_full(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                       const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                       int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                       Qel64_Intel64_EncodeError *p_error) __attribute__((noinline));

/* The full match for Encode, with Encode's own arguments: reached by a jump
 * from Encode, whose frame then holds nothing but the straight-line path. */
static int encode_full_for_encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                  const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                                  int i_options, uint8_t *pb_out, int *pi_length,
                                  Qel64_Intel64_EncodeError *p_error) __attribute__((noinline));
static int encode_full_for_encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                  const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                                  int i_options, uint8_t *pb_out, int *pi_length,
                                  Qel64_Intel64_EncodeError *p_error) {
    *pi_length = 0;
    return encode_full(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options, pb_out,
                       pi_length, nullptr, p_error);
}

int Qel64_Intel64_Encoder_Encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                 const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                                 int i_options, uint8_t *pb_out, int *pi_length,
                                 Qel64_Intel64_EncodeError *p_error) {
    if (p_enc != nullptr && i_mnemonic >= 0 && i_mnemonic < p_enc->i_forms && i_prefixes == 0 &&
        encode_fast(p_enc, i_mnemonic, p_operands, i_operands, i_address, pb_out, pi_length) >= 0)
        return QEL64_ENC_OK;
    /* a call, not a jump: made a sibling call, it has GCC reload and store
       back the arguments on the stack at the entry of the straight-line
       path too */
    int i_result = encode_full_for_encode(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address,
                                          i_options, pb_out, pi_length, p_error);
    __asm__ volatile("" : "+r"(i_result));
    return i_result;
}

bool Qel64_Intel64_Encoder_FormIsRelative(const Qel64_Intel64_Encoder *p_enc, int i_form) {
    return i_form >= 0 && p_enc->p_forms[i_form].b_relative != 0;
}

uint8_t Qel64_Intel64_Encoder_PrefixByte(int i_prefix) {
    switch (i_prefix) {
    case QEL64_PREFIX_LOCK:
        return ENC_PREFIX_LOCK;
    case QEL64_PREFIX_REP:
    case QEL64_PREFIX_REPE:
        return ENC_PREFIX_REP;
    case QEL64_PREFIX_REPNE:
        return ENC_PREFIX_REPNE;
    case QEL64_PREFIX_NOTRACK:
        return ENC_PREFIX_NOTRACK;
    case QEL64_PREFIX_DATA16:
        return ENC_PREFIX_DATA16;
    case QEL64_PREFIX_ADDR32:
        return ENC_PREFIX_ADDR32;
    default:
        return 0;
    }
}

/* One walk over the forms: the first that fits and whose bytes can be
 * written wins (its index is returned, -1 when none). Filtered, it skips the
 * forms the quick kind test rejects, which gives the same form; unfiltered,
 * it visits every form and so leaves the full reason of a failure in
 * *pi_miss and *pi_high8. An unsized memory operand is given its implied
 * size in a copy of the operands in p_sized; *pp_used gets the operands
 * matched. */
static int encode_walk(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                       const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                       int i_options, bool b_filter, uint8_t *pb_out, int *pi_length, int *pi_miss,
                       int *pi_high8, Qel64_Intel64_Operand *p_sized, const Qel64_Intel64_Operand **pp_used) {
    int i_unsized = unsized_memory(p_operands, i_operands);
    if (i_unsized >= 0) {
        unsigned u_size = implied_size(p_enc, i_mnemonic, p_operands, i_operands, b_filter, pi_miss);
        if (u_size != 0) {
            std::memcpy(p_sized, p_operands, sizeof p_sized[0] * static_cast<size_t>(i_operands));
            p_sized[i_unsized].b_size = static_cast<uint8_t>(u_size);
            p_operands = p_sized;
        }
    }
    *pp_used = p_operands;
    SizeContext s_ctx = {p_operands, i_operands, false, 0, false, 0};
    FormWalk s_walk(p_enc, i_mnemonic, p_operands, i_operands, b_filter);
    for (int i_form = s_walk.Next(); i_form >= 0; i_form = s_walk.Next()) {
        const Qel64EncForm *p_form = &p_enc->p_forms[i_form];
        Encoding s_enc;
        if (!form_fits(p_form, &s_ctx, &s_enc, pi_miss))
            continue;
        if (s_enc.i_rel_operand >= 0 && (i_options & QEL64_ENCODE_REL_LONG) != 0 &&
            p_form->s_op[s_enc.i_rel_operand].b_immbytes == 1)
            continue;
        if (!prefixes_allowed(p_form, p_operands, i_operands, i_prefixes)) {
            *pi_miss = MISS_PREFIX > *pi_miss ? MISS_PREFIX : *pi_miss;
            continue;
        }
        if (s_enc.i_high8 >= 0 && rex_of(s_enc) != 0) {
            *pi_high8 = s_enc.i_high8;
            *pi_miss = MISS_REX > *pi_miss ? MISS_REX : *pi_miss;
            continue;
        }
        WriteResult e_written = write_instruction(s_enc, s_ctx, i_prefixes, i_address, pb_out, pi_length);
        if (e_written == WRITE_OK)
            return i_form;
        int i_why = e_written == WRITE_REL_RANGE    ? MISS_REL
                    : e_written == WRITE_DISP_RANGE ? MISS_DISP
                                                    : MISS_LENGTH;
        *pi_miss = i_why > *pi_miss ? i_why : *pi_miss;
    }
    return -1;
}

int Qel64_Intel64_Encoder_EncodeForm(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands,
                                     int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                     int *pi_form, Qel64_Intel64_EncodeError *p_error) {
    if (p_enc != nullptr && i_mnemonic >= 0 && i_mnemonic < p_enc->i_forms && i_prefixes == 0) {
        int i_fast = encode_fast(p_enc, i_mnemonic, p_operands, i_operands, i_address, pb_out, pi_length);
        if (i_fast >= 0) {
            if (pi_form != nullptr)
                *pi_form = i_fast;
            return QEL64_ENC_OK;
        }
    }
    *pi_length = 0;
    return encode_full(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options, pb_out,
                       pi_length, pi_form, p_error);
}

int Qel64_Intel64_Encoder_EncodeFull(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands,
                                     int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                     int *pi_form, Qel64_Intel64_EncodeError *p_error) {
    *pi_length = 0;
    return encode_full(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options, pb_out,
                       pi_length, pi_form, p_error);
}

/* The full match: every check, the filtered walk, and when it finds no form
 * the walk over every form for the reason. */
static int encode_full(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                       const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                       int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                       Qel64_Intel64_EncodeError *p_error) {
    if (p_enc == nullptr || i_mnemonic < 0 || i_mnemonic >= p_enc->i_forms)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_UNKNOWN_MNEMONIC, 0, -1,
                                              "unknown mnemonic handle %d", i_mnemonic);
    int i_result = check_operands(p_operands, i_operands, p_error);
    if (i_result != QEL64_ENC_OK)
        return i_result;
    if (Qel64_Intel64_Encoder_PrepareChain(p_enc, i_mnemonic) == nullptr)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_UNKNOWN_MNEMONIC, 0, -1,
                                              "record %d is in no chain", i_mnemonic);
    int i_miss = MISS_KINDS, i_high8 = -1;
    Qel64_Intel64_Operand s_sized[QEL64_ENC_MAX_OPERANDS];
    const Qel64_Intel64_Operand *p_used = p_operands;
    int i_form = encode_walk(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options,
                             true, pb_out, pi_length, &i_miss, &i_high8, s_sized, &p_used);
    if (i_form < 0) {
        /* no form: walk them all for the reason */
        i_miss = MISS_KINDS;
        i_high8 = -1;
        i_form = encode_walk(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options,
                             false, pb_out, pi_length, &i_miss, &i_high8, s_sized, &p_used);
    }
    if (i_form >= 0) {
        if (pi_form != nullptr)
            *pi_form = i_form;
        return QEL64_ENC_OK;
    }
    char str_name[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
    Qel64_Intel64db_FileRecord s_rec;
    if (Qel64_Intel64_DBReader_GetRecord(&p_enc->s_db, i_mnemonic, &s_rec) == QEL64_DBREADER_OK)
        std::memcpy(str_name, s_rec.str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    return report_miss(i_miss, str_name, p_used, i_operands, i_high8, p_error);
}
