/* qel64_intel64_encchains.cpp - the tables of the structured encoder: the
 * chains of forms mapped at open, and each chain's tables built on its
 * first use: the runs of candidates per operand kinds (the full match's
 * quick test), the straight-line form of each record and the choice table
 * that picks one in a probe. */
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

/* ---- Candidate runs -------------------------------------------------------
 * The quick test mirrors operand_fits: an operand kind or register number
 * that operand_fits can accept for a form operand has its bit set, so a form
 * the test rejects is one form_fits rejects. */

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

static uint64_t run_key(unsigned u_sig) {
    return static_cast<uint64_t>(u_sig) + 1;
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
const Qel64EncCandidate *Qel64_Intel64_Encoder_FindRun(const Qel64EncChain &s_chain, unsigned u_sig) {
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

/* The memory sizes a choice tells apart; its detail is the size itself. A
 * request of another size takes the full match. */
static constexpr uint8_t kChoiceMemSizes[] = {QEL64_MEM_BYTE,   QEL64_MEM_WORD,  QEL64_MEM_DWORD,
                                              QEL64_MEM_FWORD,  QEL64_MEM_QWORD, QEL64_MEM_TBYTE,
                                              QEL64_MEM_XMMWORD};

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
        } else if (u_kind < ENC_DB_CLASSES) {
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
    /* the planned writers leave out the 15-byte bound: a form whose bytes
       could pass it (the head, REX, the longest ModRM/SIB/disp32 of its rm
       and the immediate) is written by the general writer, which tests it */
    unsigned u_body_max = u_rm == ENC_PLAN_RM_MEM ? 6 : u_rm == ENC_PLAN_NO_MODRM ? 0 : 1;
    if (p_fast->b_head_length + 1u + u_body_max + u_imm > QEL64_ENC_MAX_BYTES)
        return ENC_PLAN_GENERAL;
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

/* The probes past the first that finding every entry takes in a choice
 * table of i_mask + 1 slots under the multiplier u_hash, each entry at its
 * slot or the next free one after it (as build_choices lays them); the
 * table's keys alone are laid out, in *p_keys. */
static size_t extra_probes(const std::vector<ChoiceEntry> &s_entries, uint64_t u_hash, size_t i_mask,
                           std::vector<uint64_t> *p_keys) {
    p_keys->assign(i_mask + 1, 0);
    size_t i_extra = 0;
    for (const ChoiceEntry &s_entry : s_entries) {
        size_t i_slot = choice_slot(s_entry.u_key, u_hash, i_mask);
        for (; (*p_keys)[i_slot] != 0; i_slot = (i_slot + 1) & i_mask)
            i_extra++;
        (*p_keys)[i_slot] = s_entry.u_key;
    }
    return i_extra;
}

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
    size_t i_mask = i_slots - 1;
    /* the multiplier whose table takes the fewest probes past the first
       (the straight-line path then reads one slot, one cache line, for
       most requests); one that needs none ends the search */
    uint64_t u_hash = choice_hash(0);
    size_t i_best = SIZE_MAX;
    std::vector<uint64_t> s_keys;
    size_t i_tries = std::clamp<size_t>(p_enc->u_choice_trial_keys / (i_keys + 1), 1, ENC_CHOICE_HASHES);
    for (unsigned u_k = 0; u_k < i_tries && i_best != 0; u_k++) {
        size_t i_extra = extra_probes(s_entries, choice_hash(u_k), i_mask, &s_keys);
        if (i_extra < i_best) {
            i_best = i_extra;
            u_hash = choice_hash(u_k);
        }
    }
    static_assert(sizeof(Qel64EncChoice) == ENC_CACHE_LINE, "a choice slot is one cache line");
    Qel64EncChoice *p_choices =
        static_cast<Qel64EncChoice *>(std::aligned_alloc(ENC_CACHE_LINE, i_slots * sizeof(Qel64EncChoice)));
    if (p_choices == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    std::memset(static_cast<void *>(p_choices), 0, i_slots * sizeof(Qel64EncChoice));
    for (size_t i = 0; i < i_keys; i++) {
        size_t i_slot = choice_slot(s_entries[i].u_key, u_hash, i_mask);
        while (p_choices[i_slot].u_key != 0)
            i_slot = (i_slot + 1) & i_mask;
        p_choices[i_slot] = choice_of(s_entries[i].u_key, s_entries[i].p_fast);
    }
    p_chain->p_choices = p_choices;
    p_chain->u_choice_hash = u_hash;
    p_chain->u_choice_mask = static_cast<uint32_t>(i_mask);
    return QEL64_ENC_OK;
}

/* ---- Chains, mapped at open and built on first use -------------------------- */

int Qel64_Intel64_Encoder_MapChains(Qel64_Intel64_Encoder *p_enc) {
    int i_forms = p_enc->i_forms;
    size_t i_slots = i_forms > 0 ? static_cast<size_t>(i_forms) : 1;
    /* every record once, plus one end entry per chain (at most one per record) */
    p_enc->p_candidates = static_cast<Qel64EncCandidate *>(
        Qel64_Intel64_Encoder_NewTable(2 * i_slots, sizeof(Qel64EncCandidate)));
    p_enc->p_fast =
        static_cast<Qel64EncFastForm *>(Qel64_Intel64_Encoder_NewTable(i_slots, sizeof(Qel64EncFastForm)));
    /* calloc, not a mapped table: the chains point at the blocks of their
       tables, which a leak checker finds through heap memory only (at this
       size calloc maps zero pages itself) */
    p_enc->p_chains = static_cast<Qel64EncChain *>(std::calloc(i_slots, sizeof(Qel64EncChain)));
    p_enc->pi_built = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    if (p_enc->p_built_in != nullptr) {
        /* the map made at build time, read in place */
        p_enc->pi_head_of = const_cast<int *>(p_enc->p_built_in->pi_head_of);
        p_enc->p_candidate_at = const_cast<int *>(p_enc->p_built_in->pi_candidate_at);
        return p_enc->p_candidates == nullptr || p_enc->p_fast == nullptr || p_enc->p_chains == nullptr ||
                       p_enc->pi_built == nullptr
                   ? QEL64_ENC_ERR_NOMEM
                   : QEL64_ENC_OK;
    }
    p_enc->p_candidate_at = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    p_enc->pi_head_of = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    /* the links, read once out of the records (p_forms has them only once
       a chain is decoded) */
    int *pi_link = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    if (p_enc->p_candidates == nullptr || p_enc->p_candidate_at == nullptr || p_enc->pi_head_of == nullptr ||
        p_enc->p_fast == nullptr || p_enc->p_chains == nullptr || p_enc->pi_built == nullptr ||
        pi_link == nullptr) {
        std::free(pi_link);
        return QEL64_ENC_ERR_NOMEM;
    }
    const Byte *pb_link =
        p_enc->s_db.pb_data + QEL64_INTEL64DB_HEADER_SIZE + offsetof(Qel64_Intel64db_FileRecord, i_link);
    for (int i = 0; i < i_forms; i++)
        std::memcpy(&pi_link[i], pb_link + static_cast<size_t>(i) * QEL64_INTEL64DB_RECORD_SIZE, sizeof(int));
    /* a head is a record no other record links to */
    for (int i = 0; i < i_forms; i++) {
        p_enc->pi_head_of[i] = i;
        p_enc->p_candidate_at[i] = -1;
    }
    for (int i = 0; i < i_forms; i++) {
        int i_next = pi_link[i];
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
             i_form = pi_link[i_form]) {
            p_enc->pi_head_of[i_form] = i_head;
            p_enc->p_candidate_at[i_form] = i_used++;
        }
        i_used++; /* the end entry */
    }
    std::free(pi_link);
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
/* Decodes the forms of the chain of i_head, their straight-line forms and
 * its candidates, which end with kEndOfRun; the count of forms. */
static int decode_chain(const Qel64_Intel64_Encoder *p_enc, int i_head) {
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
    return i_count;
}

static void build_chain(const Qel64_Intel64_Encoder *p_enc, int i_head) {
    Qel64EncChain *p_chain = &p_enc->p_chains[i_head];
    int i_at = p_enc->p_candidate_at[i_head];
    int i_count = decode_chain(p_enc, i_head);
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

/* Reads the parts of a chain's block (see Qel64EncChainImage) in order. */
struct ImageReader {
    const uint8_t *pb_at;
    template <typename T> T Next() {
        T value;
        std::memcpy(&value, pb_at, sizeof value);
        pb_at += sizeof value;
        return value;
    }
};

/* The chain's own candidate of a form, kEndOfRun for -1. */
static Qel64EncCandidate candidate_at(const Qel64_Intel64_Encoder *p_enc, int i_form) {
    return i_form < 0 ? kEndOfRun : p_enc->p_candidates[p_enc->p_candidate_at[i_form]];
}

/* The built-in table's chain of i_head from its tables made at build time:
 * the same tables build_chain makes, in allocations of their own as it
 * makes them. false, and nothing done, when there are none for it (another
 * cap on the choice entries, no image) or no memory. */
static bool load_chain(const Qel64_Intel64_Encoder *p_enc, int i_head) {
    const Qel64EncBuiltIn *p_tables = p_enc->p_built_in;
    if (p_tables == nullptr || p_enc->u_choice_entries_max != p_tables->u_choice_entries_max ||
        p_tables->pi_image_at[i_head] < 0)
        return false;
    const Qel64EncChainImage &s_image = p_tables->p_images[p_tables->pi_image_at[i_head]];
    Qel64EncChoice *p_choices = s_no_choices;
    if (s_image.u_choice_slots > 0)
        p_choices = static_cast<Qel64EncChoice *>(
            std::aligned_alloc(ENC_CACHE_LINE, s_image.u_choice_slots * sizeof(Qel64EncChoice)));
    Qel64EncCandidate *p_runs = nullptr;
    Qel64EncRunSlot *p_run_slots = nullptr;
    if (s_image.u_run_entries > 0) {
        p_runs =
            static_cast<Qel64EncCandidate *>(std::malloc(s_image.u_run_entries * sizeof(Qel64EncCandidate)));
        p_run_slots =
            static_cast<Qel64EncRunSlot *>(std::calloc(s_image.u_run_slots, sizeof(Qel64EncRunSlot)));
    }
    int i_at = p_enc->p_candidate_at[i_head];
    Qel64EncCandidate *p_distinct = &p_enc->p_candidates[i_at];
    if (s_image.u_distinct > 0)
        p_distinct =
            static_cast<Qel64EncCandidate *>(std::malloc(s_image.u_distinct * sizeof(Qel64EncCandidate)));
    if (p_choices == nullptr ||
        (s_image.u_run_entries > 0 && (p_runs == nullptr || p_run_slots == nullptr)) ||
        p_distinct == nullptr) {
        if (p_choices != s_no_choices)
            std::free(p_choices);
        std::free(p_runs);
        std::free(p_run_slots);
        if (s_image.u_distinct > 0)
            std::free(p_distinct);
        return false;
    }
    ImageReader s_in = {p_tables->pb_chains + s_image.u_at};
    /* every field but u_state, which PrepareChain sets once the rest is in
       place and other threads read meanwhile */
    static_assert(offsetof(Qel64EncChain, u_state) == 0 && sizeof(Qel64EncChain) > sizeof(uint32_t),
                  "u_state leads the chain's fields");
    Qel64EncChain *p_chain = &p_enc->p_chains[i_head];
    std::memcpy(reinterpret_cast<uint8_t *>(p_chain) + sizeof(uint32_t), s_in.pb_at + sizeof(uint32_t),
                sizeof(Qel64EncChain) - sizeof(uint32_t));
    s_in.pb_at += sizeof(Qel64EncChain);
    decode_chain(p_enc, i_head);
    for (uint32_t u = 0; u < s_image.u_forms; u++)
        p_enc->p_candidates[static_cast<size_t>(i_at) + u].i_same = s_in.Next<int32_t>();
    if (s_image.u_choice_slots > 0)
        std::memset(static_cast<void *>(p_choices), 0, s_image.u_choice_slots * sizeof(Qel64EncChoice));
    for (uint32_t u = 0; u < s_image.u_choices_used; u++) {
        uint32_t u_slot = s_in.Next<uint32_t>() & (s_image.u_choice_slots - 1);
        uint32_t u_record = s_in.Next<uint32_t>();
        uint64_t u_key = s_in.Next<uint64_t>();
        p_choices[u_slot] = choice_of(u_key, u_record != 0 ? &p_enc->p_fast[u_record - 1] : nullptr);
    }
    for (uint32_t u = 0; u < s_image.u_run_entries; u++)
        p_runs[u] = candidate_at(p_enc, s_in.Next<int32_t>());
    for (uint32_t u = 0; u < s_image.u_run_slots_used; u++) {
        uint32_t u_slot = s_in.Next<uint32_t>() & (s_image.u_run_slots - 1);
        p_run_slots[u_slot].i_run = s_in.Next<int32_t>();
        p_run_slots[u_slot].u_key = s_in.Next<uint64_t>();
    }
    for (uint32_t u = 0; u < s_image.u_distinct; u++)
        p_distinct[u] = candidate_at(p_enc, s_in.Next<int32_t>());
    p_chain->p_choices = p_choices;
    p_chain->p_runs = p_runs;
    p_chain->p_run_slots = p_run_slots;
    p_chain->p_distinct = p_distinct;
    return true;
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
        if (!load_chain(p_enc, i_head))
            build_chain(p_enc, i_head);
        /* one entry per head at most: the list has a place for every record */
        p_enc->pi_built[p_enc->i_built++] = i_head;
        __atomic_store_n(&p_chain->u_state, ENC_CHAIN_READY, __ATOMIC_RELEASE);
    }
    return p_chain;
}

void Qel64_Intel64_Encoder_FreeChains(Qel64_Intel64_Encoder *p_enc) {
    if (p_enc->p_chains == nullptr || p_enc->pi_built == nullptr || p_enc->p_candidates == nullptr)
        return;
    /* the built chains alone: a walk over every record's would touch every
       page of p_chains */
    for (int i_built = 0; i_built < p_enc->i_built; i_built++) {
        int i_head = p_enc->pi_built[i_built];
        Qel64EncChain &s_chain = p_enc->p_chains[i_head];
        if (s_chain.p_choices != s_no_choices)
            std::free(s_chain.p_choices);
        std::free(s_chain.p_runs);
        std::free(s_chain.p_run_slots);
        if (s_chain.p_distinct != &p_enc->p_candidates[p_enc->p_candidate_at[i_head]])
            std::free(s_chain.p_distinct);
    }
}
