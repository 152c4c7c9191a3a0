/* qel64_intel64_encoder_impl.h - the encoder's internal parts, shared by its
 * source files: the per-form matching data precomputed at open, the
 * matcher and byte writer, and the text parser that the line entry point
 * and the file assembler both use. */
#ifndef QEL64_INTEL64_ENCODER_IMPL_H
#define QEL64_INTEL64_ENCODER_IMPL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qel64_intel64_dbreader.h"
#include "qel64_intel64_encoder.h"

/* How a form operand is addressed, decoded once from its method code. */
enum Qel64EncMethod : uint8_t {
    ENC_M_NONE,
    ENC_M_FIXED, /* one register: b_class and b_number */
    ENC_M_CONST, /* the immediate b_number: the keyword 1, or an IMPLIED_IMM value */
    ENC_M_E,     /* GPR or memory in rm */
    ENC_M_G,     /* GPR in reg */
    ENC_M_R,     /* GPR in rm, mod 3 */
    ENC_M_M,     /* memory in rm */
    ENC_M_S,     /* segment register in reg */
    ENC_M_C,     /* control register in reg */
    ENC_M_D,     /* debug register in reg */
    ENC_M_V,     /* xmm in reg */
    ENC_M_W,     /* xmm or memory in rm */
    ENC_M_U,     /* xmm in rm, mod 3 */
    ENC_M_P,     /* mm in reg */
    ENC_M_Q,     /* mm or memory in rm */
    ENC_M_N,     /* mm in rm, mod 3 */
    ENC_M_I,     /* immediate */
    ENC_M_J,     /* relative offset */
    ENC_M_O,     /* moffs64 */
    ENC_M_X,     /* ds:rsi string operand */
    ENC_M_Y,     /* es:rdi string operand */
    ENC_M_NEVER  /* a code this encoder cannot place: the form never matches */
};

/* Where a matched operand goes in the bytes. */
enum Qel64EncPlace : uint8_t { ENC_P_NONE, ENC_P_REG, ENC_P_RM, ENC_P_IMM, ENC_P_REL, ENC_P_MOFFS };

/* Memory sizes a form operand accepts beyond one plain byte count. */
#define ENC_MEMSIZE_ANY 0     /* "-": every size or none */
#define ENC_MEMSIZE_DESC 0xfe /* s: pseudo-descriptor, none or tbyte */

struct Qel64EncOperandRule {
    uint8_t b_method;   /* Qel64EncMethod */
    uint8_t b_place;    /* Qel64EncPlace */
    uint8_t b_class;    /* register class for FIXED, E G R (QEL64_RC_), 0 none */
    uint8_t b_number;   /* register number of FIXED, the value of CONST */
    uint8_t b_memsize;  /* memory bytes, ENC_MEMSIZE_ANY or ENC_MEMSIZE_DESC */
    uint8_t b_immbytes; /* immediate, rel or moffs bytes */
    uint8_t b_far;      /* a far pointer (size p): its size is always written */
};

/* One form, decoded for matching and writing. */
struct Qel64EncForm {
    Qel64EncOperandRule s_op[QEL64_ENC_MAX_OPERANDS];
    int i_next;         /* next form of the mnemonic, -1 at the end */
    uint8_t b_operands; /* operand count */
    uint8_t b_prefix;
    uint8_t b_rex;
    uint8_t b_fpu;
    uint8_t b_option;
    uint8_t b_opcodes; /* 1 to 3, written before ModRM */
    uint8_t b_opcode[3];
    uint8_t b_modrm;     /* 1 when a ModRM byte follows the opcode */
    uint8_t b_digit;     /* reg field /digit, or 0xff */
    uint8_t b_mod3;      /* 1 when only mod 3 (a register in rm) is allowed */
    uint8_t b_opsize;    /* operand size in bytes for immediate extension, 0 none */
    uint8_t b_default64; /* d64 or f64: 64 bits is the default operand size */
    uint8_t b_relative;  /* 1 when an operand is relative (J) */

    /* ENC_OPTION_SUFFIX_OPCODE: the form's last opcode byte, which b_opcodes
     * leaves out, follows ModRM, SIB and displacement */
    uint8_t b_suffix;
    uint8_t b_suffix_opcode;
};

/* A form in its chain's run of candidates: a quick test of the operand
 * kinds (and the numbers of fixed registers) that can fit, before the full
 * match. 16 bits per operand: u_kinds bit k when an operand of kind k may
 * fit (0 absent, 1-12 a register class, then memory, immediate, relative),
 * u_numbers bit n when a register numbered n may fit. i_same is the entry in
 * p_candidates of the first form of the chain that no request tells apart
 * from this one (the same operand rules, options and byte counts: only
 * opcode values differ), -1 when this form is that first one; a walk that
 * has passed that form has its outcome already. A chain's run ends with an
 * entry whose i_form is -1. */
struct Qel64EncCandidate {
    uint64_t u_kinds;
    uint64_t u_numbers;
    int i_form;
    int i_same;
};

/* A run of the candidates of one chain for one combination of operand
 * kinds (4 bits per operand, 0 absent): key = kinds + 1 (0 marks an empty
 * slot of the table). */
struct Qel64EncRunSlot {
    uint64_t u_key;
    int i_run; /* first entry in the chain's p_runs */
};

/* The straight-line path of a form (built with its chain, used before the full
 * match): what a memory or immediate operand accepts and the form's bytes laid
 * out. b_simple is 0 for a form that path leaves to the full match (a
 * relative, moffs or string operand, or an IMPLIED_IMM form). */
struct Qel64EncFastOperand {
    int64_t i_low[2];  /* an immediate fits when it lies in one of the two */
    int64_t i_high[2]; /* ranges [i_low, i_high] (see immediate_fits) */
    uint8_t b_memory;  /* 1 when a memory operand fits (its size by b_memsize) */
    uint8_t b_memsize; /* as Qel64EncOperandRule */
    uint8_t b_imm;     /* ENC_FAST_IMM_ */
    uint8_t b_immbytes;
    uint8_t b_place; /* Qel64EncPlace: REG, RM or IMM */
};

#define ENC_FAST_IMM_NONE 0
#define ENC_FAST_IMM_ONE 1   /* the constant 1 */
#define ENC_FAST_IMM_VALUE 2 /* an immediate of b_immbytes */

struct Qel64EncFastForm {
    Qel64EncFastOperand s_op[QEL64_ENC_MAX_OPERANDS];
    /* 9b, the prefix column and the opcode bytes, first byte lowest: without
       REX, and with a zero byte where REX goes (bit b_rex_shift) */
    uint64_t u_head;
    uint64_t u_head_rex;
    uint8_t b_head_length; /* bytes of u_head */
    uint8_t b_rex_shift;
    uint8_t b_simple;
    uint8_t b_operands;
    uint8_t b_rex;
    uint8_t b_modrm;
    uint8_t b_reg; /* the /digit, else 0 */
    uint8_t b_suffix;
    uint8_t b_suffix_opcode;
    uint8_t b_reg_operand;  /* the operand in the reg field, ENC_FAST_NO_OPERAND none */
    uint8_t b_rm_operand;   /* the operand in rm, ENC_FAST_NO_OPERAND none */
    uint8_t b_imm_operands; /* bit per operand written as an immediate */
    uint8_t b_imm_bytes;    /* bytes of all of them */
    uint8_t b_wait;         /* 1 when u_head starts with 9b, which a segment byte follows */
    int i_form;             /* the form's record */
};

/* The straight-line path's form for one shape of request to a chain: per
 * operand, its kind (4 bits: 0 absent, a register class, memory,
 * immediate) and a detail (6 bits: a register's number plus 1 where the
 * chain has a form with that fixed register at that operand, else 0; a
 * memory operand's size, 0 for one written without a size; an immediate's
 * value class), 10 bits per operand,
 * plus 1 (0 marks an empty slot). p_fast is the first form of the chain, in
 * chain order, that takes every request of that shape, or NULL when the
 * first that may take one is a form the path leaves to the full match. */
struct Qel64EncChoice {
    uint64_t u_key;
    const Qel64EncFastForm *p_fast;
    uint8_t b_plan; /* how the bytes are written: ENC_PLAN_ */
    /* p_fast's fields that a planned writer reads, here to spare it a load
       that waits on the probe */
    uint8_t b_head_length;
    uint8_t b_rex_shift;
    uint8_t b_rex;
    uint8_t b_reg;
    uint8_t b_reg_operand;
    uint8_t b_rm_operand;
    uint8_t b_imm_operand; /* the one immediate */
    int i_form;
    uint64_t u_head;
    uint64_t u_head_rex;
    uint64_t u_unused[2]; /* to a cache line: a slot is one line (the table is line-aligned) */
};

/* A choice's plan: where ModRM's rm comes from (bits 0-1) and the bytes of
 * its one immediate (bits 2-5, 0 none), ENC_PLAN_GENERAL for any other
 * form (a suffix opcode, two immediates, an immediate of another size), or
 * ENC_PLAN_FULL_MATCH. */
#define ENC_PLAN_NO_MODRM 0 /* no ModRM byte */
#define ENC_PLAN_RM_NONE 1  /* ModRM with a reg field only: rm 0, mod 3 */
#define ENC_PLAN_RM_REG 2   /* a register operand in rm */
#define ENC_PLAN_RM_MEM 3   /* a memory operand in rm */
#define ENC_PLAN_IMM_SHIFT 2
#define ENC_PLAN_GENERAL 0xff
#define ENC_PLAN_FULL_MATCH 0xfe /* the full match decides (p_fast is NULL) */

/* Immediate value classes: the class of a value is the count of bounds at
 * or below it. The bounds are where a range that a form accepts starts or
 * ends, and 1 and 2 (the constant 1), sorted, at most ENC_IMM_BOUNDS of them
 * and the rest INT64_MAX; so every class lies wholly inside or wholly
 * outside each range. */
#define ENC_IMM_BOUNDS 15

#define ENC_FAST_NO_OPERAND 0xff

/* A chain's tables, built on the chain's first use (see
 * Qel64_Intel64_Encoder_PrepareChain) and kept until the encoder is closed.
 * Each lives at its head's index of p_chains; u_state is read and written
 * atomically, and every other field is written before u_state becomes
 * ENC_CHAIN_READY and never after. */
struct Qel64EncChain {
    uint32_t u_state;       /* ENC_CHAIN_ */
    uint32_t u_choice_mask; /* slot count - 1 */
    /* the straight-line path's table; a one-slot empty table when the chain
       takes the full match alone (its shapes pass ENC_CHOICE_ENTRIES_MAX) */
    Qel64EncChoice *p_choices;
    /* the multiplier of p_choices' slot function (choice_slot): of the
       ENC_CHOICE_HASHES tried, the one whose table needs the fewest probes */
    uint64_t u_choice_hash;
    uint64_t u_fixed_numbers; /* 16 bits per operand: the numbers of the chain's fixed registers */
    int64_t i_imm_bounds[ENC_IMM_BOUNDS];
    uint8_t b_imm_classes; /* 0 when the forms' ranges need more bounds: immediates take the full match */
    uint32_t u_run_mask;   /* slot count - 1 */
    Qel64EncRunSlot *p_run_slots;  /* open-addressed table of the runs, NULL when none could be built */
    Qel64EncCandidate *p_runs;     /* per operand kinds: the distinct forms that may fit */
    Qel64EncCandidate *p_distinct; /* the chain's forms whose i_same is -1, in chain order */
};

#define ENC_CHAIN_NEW 0
#define ENC_CHAIN_READY 1

/* The most entries (shapes taken by a distinct form, summed over the
 * chain's forms) the choice table of one chain is built from: past it the
 * chain takes the full match alone, which writes the same bytes. */
#define ENC_CHOICE_ENTRIES_MAX (1u << 20)

struct Qel64EncBuiltIn;

struct Qel64_Intel64_Encoder {
    Qel64_Intel64db_Reader s_db;
    Qel64EncForm *p_forms; /* one per record, i_next too once its chain is built (zero before) */
    int i_forms;
    Qel64EncCandidate *p_candidates;   /* every chain's run in chain order, once the chain is built */
    int *p_candidate_at;               /* per record: its entry in p_candidates, -1 none */
    int *pi_head_of;                   /* per record: the head of its chain, -1 none */
    Qel64EncFastForm *p_fast;          /* per record: its straight-line path, once its chain is built */
    Qel64EncChain *p_chains;           /* per record: at a head, its chain's tables */
    int *pi_built;                     /* the heads of the chains built so far, in the order built */
    mutable int i_built;               /* how many; written under p_build_lock */
    void *p_build_lock;                /* a std::mutex held while a chain's tables are built */
    bool b_borrowed;                   /* s_db reads the built-in bytes in place: Close must not free them */
    const Qel64EncBuiltIn *p_built_in; /* the built-in table's tables, or NULL: index, map and
                                          pi_head_of, pi_candidate_at are then its own, not freed */
    uint32_t u_choice_entries_max;     /* ENC_CHOICE_ENTRIES_MAX; a test sets it lower before any use */
    uint32_t u_choice_trial_keys;      /* ENC_CHOICE_TRIAL_KEYS; qelasm_embedtables sets it higher first */
};

/* The priority of the forms whose imm8 is sign-extended to the operand size
 * (83 /n, imul 6b, push 6a); every other imm8 is a byte of its own. */
#define ENC_PRIORITY_SIGN_EXTENDED_IMM8 60

/* The number of rsp (esp), which no SIB byte takes as an index. */
#define ENC_NUM_RSP 4

/* Option column flags. */
#define ENC_OPTION_LOCK 0x01
#define ENC_OPTION_REP 0x02
#define ENC_OPTION_REPE_REPNE 0x04
#define ENC_OPTION_NOTRACK 0x08
#define ENC_OPTION_SUFFIX_OPCODE 0x10
#define ENC_OPTION_IMPLIED_IMM 0x20 /* the I operand takes only the bits column's value, written nowhere */

/* ---- The built-in table's tables, made when the library is built ---------
 * qelasm_embedtables opens the built-in table as any file is opened, builds
 * every chain, and writes what the open and the chains' builds produce
 * (qel64_intel64_defaultdb_tables.cpp): the reader's index and the chain
 * map, used in place, and each chain's tables, which its first use copies
 * instead of building them. The test EmbeddedTables holds them to what the
 * library builds. */

/* One chain's tables in pb_chains, as a block from u_at: what its build
 * decided, without what the chain's records give again at once (the forms,
 * the straight-line forms and the candidates decoded from them, a choice
 * slot's fields from its key and form). In this order: its Qel64EncChain's
 * bytes with the pointers zero; per form in chain order, i_same (int32_t);
 * per choice slot that holds a key, its place (uint32_t), its form's record
 * plus 1, 0 for none (uint32_t) and its key (uint64_t); per entry of its
 * runs, the form (int32_t, -1 ends a run); per run slot that holds a key,
 * its place (uint32_t), i_run (int32_t) and its key (uint64_t); per entry of
 * p_distinct when that is a list of its own, the form (int32_t). A chain's
 * tables lie together, so that a process touches the pages of the chains it
 * uses. */
struct Qel64EncChainImage {
    uint32_t u_at;
    uint32_t u_forms;
    uint32_t u_choice_slots; /* the table's slots, 0 for the one-slot empty table */
    uint32_t u_choices_used;
    uint32_t u_run_entries; /* 0: no runs (p_runs and p_run_slots NULL) */
    uint32_t u_run_slots;
    uint32_t u_run_slots_used;
    uint32_t u_distinct; /* 0: p_distinct is the chain's own candidates */
};

/* The built-in table's tables. */
struct Qel64EncBuiltIn {
    int i_records;
    unsigned u_choice_entries_max; /* the cap the chains were built under */
    const Qel64_Intel64db_IndexSlot *p_index;
    unsigned u_index_mask;
    const int *pi_head_of;
    const int *pi_candidate_at;
    const int *pi_image_at; /* per record: at a head, its chain's entry of p_images, else -1 */
    const Qel64EncChainImage *p_images;
    const uint8_t *pb_chains;
};

/* Opens the built-in table (Qel64_Intel64_DefaultDatabase), which the tests
 * hold to the reader's full check, without that check at each open, in
 * place, with its tables made at build time (p_tables; NULL builds them
 * as for any table). */
int Qel64_Intel64_Encoder_OpenBuiltIn(Qel64_Intel64_Encoder **pp_enc, const void *p_bytes, size_t i_size,
                                      const Qel64EncBuiltIn *p_tables);

/* A zero-filled table of i_count entries of i_size bytes, NULL when it
 * cannot be had, freed by FreeTable with the same counts. From 64 KiB up it
 * is mapped pages, which stay the kernel's zero page until written: the
 * per-record tables of an encoder that hold no pointers (p_forms, p_fast,
 * p_candidates: 0.6 MiB for the built-in table) then cost a process the
 * pages of the chains it uses, where calloc would clear every page at
 * open. */
void *Qel64_Intel64_Encoder_NewTable(size_t i_count, size_t i_size);
void Qel64_Intel64_Encoder_FreeTable(void *p_table, size_t i_count, size_t i_size);

/* Allocates p_enc->p_forms (zero-filled), then maps the chains
 * (Qel64_Intel64_Encoder_MapChains). 0 or QEL64_ENC_ERR_NOMEM. */
int Qel64_Intel64_Encoder_Prepare(Qel64_Intel64_Encoder *p_enc);

/* Finds the chain heads and gives each record its head and its entry in
 * p_candidates, from the records' links; the per-record tables are
 * allocated, each chain's entries filled when it is built. 0 or
 * QEL64_ENC_ERR_NOMEM. */
int Qel64_Intel64_Encoder_MapChains(Qel64_Intel64_Encoder *p_enc);

/* Decodes record i_rec into p_enc->p_forms[i_rec]. */
void Qel64_Intel64_Encoder_DecodeForm(const Qel64_Intel64_Encoder *p_enc, int i_rec);

/* The tables of the chain that holds record i_record, built on first use
 * (safe from several threads at once); NULL when the record is in no
 * chain. */
const Qel64EncChain *Qel64_Intel64_Encoder_PrepareChain(const Qel64_Intel64_Encoder *p_enc, int i_record);

/* Frees the tables of every built chain. */
void Qel64_Intel64_Encoder_FreeChains(Qel64_Intel64_Encoder *p_enc);

/* A named register by its lower- or upper-case text; QEL64_REG_NONE when the
 * text names none. "st" alone is st(0); "st(i)" is read by the parser. */
uint16_t Qel64_Intel64_Encoder_RegisterByName(const char *pstr_name, size_t i_length);

/* Encode, also giving the record index of the form taken. */
int Qel64_Intel64_Encoder_EncodeForm(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands,
                                     int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                     int *pi_form, Qel64_Intel64_EncodeError *p_error);

/* EncodeForm without its straight-line path: the full match alone (the
 * tests hold the two to the same result). */
int Qel64_Intel64_Encoder_EncodeFull(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands,
                                     int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                     int *pi_form, Qel64_Intel64_EncodeError *p_error);

/* Whether a form has a relative (J) operand; false for -1 (no form). */
bool Qel64_Intel64_Encoder_FormIsRelative(const Qel64_Intel64_Encoder *p_enc, int i_form);

/* The byte of one QEL64_PREFIX_ flag, 0 for anything else. */
uint8_t Qel64_Intel64_Encoder_PrefixByte(int i_prefix);

/* ---- The structured encoder's shared parts -----------------------------------
 * Used by its sources: qel64_intel64_encmatch.cpp (the full match),
 * qel64_intel64_encchains.cpp (the tables of a chain), qel64_intel64_encbytes.cpp
 * (the bytes of a matched form), qel64_intel64_encerrors.cpp (error texts) and
 * qel64_intel64_encfast.cpp (the straight-line path and the entry points). */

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

/* The override byte of each segment register, by number. */
inline constexpr uint8_t b_segment_prefix[6] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65};

/* How far a form matched, for the error when none matches: the furthest
 * reason wins (a form refused only for its immediate beats one whose kinds
 * differ). */
enum Qel64EncNearMiss {
    ENC_MISS_KINDS,
    ENC_MISS_SIZE,
    ENC_MISS_DISP,
    ENC_MISS_IMM,
    ENC_MISS_REL,
    ENC_MISS_REX,
    ENC_MISS_PREFIX,
    ENC_MISS_LENGTH,
};

/* A form matched to the operands: what goes in the reg and rm fields, the
 * operands that decide 67 and a segment byte, the relative operand and the
 * byte registers that decide REX. */
struct Qel64EncMatch {
    const Qel64EncForm *p_form;
    int i_reg; /* value of the reg field */
    const Qel64_Intel64_Operand *p_rm;
    const Qel64_Intel64_Operand *p_mem; /* the memory operand, for 67 */
    const Qel64_Intel64_Operand *p_seg; /* the memory operand whose segment may be overridden */
    int i_rel_operand;                  /* operand index of a J operand, -1 none */
    bool b_rex40;                       /* a byte register that needs any REX */
    int i_high8;                        /* operand index of ah ch dh bh, -1 none */
};

static inline bool fits_signed(int64_t i_value, unsigned u_bytes) {
    if (u_bytes >= 8)
        return true;
    int64_t i_limit = static_cast<int64_t>(1) << (8 * u_bytes - 1);
    return i_value >= -i_limit && i_value < i_limit;
}

/* A value written for an operand of u_bytes: any value that, read signed
 * or unsigned, is of that width. */
static inline bool fits_either(int64_t i_value, unsigned u_bytes) {
    if (u_bytes >= 8)
        return true;
    int64_t i_limit = static_cast<int64_t>(1) << (8 * u_bytes - 1);
    return i_value >= -i_limit && i_value < 2 * i_limit;
}

static inline bool is_gpr_class(unsigned u_class) {
    return u_class >= QEL64_RC_GPR8 && u_class <= QEL64_RC_GPR64;
}

/* Matching runs in one of two modes. Normally a memory operand written
 * without a size matches only forms whose memory has no size ("-", the
 * pseudo-descriptor). A probe first lets it match every plain size and notes
 * the sizes of the forms it fits: as in GNU as, the size is then implied
 * when the other operands leave one choice (mov [rax], ebx; addsd xmm0,
 * [rax]), or for push, pop, jmp and call the 64-bit default; a far pointer
 * always needs its size written. */
struct Qel64EncSizeContext {
    const Qel64_Intel64_Operand *p_operands;
    int i_operands;
    bool b_probe;
    unsigned u_sizes;     /* probe: bit per memory size of the forms fitted */
    bool b_default64;     /* probe: a d64/f64 form fitted with a qword */
    unsigned u_form_size; /* probe: the size the current form wants */
};

/* A memory operand of 32-bit addressing (a 32-bit base or index, or eip):
 * written after 67. */
static inline bool is_addr32(const Qel64_Intel64_Operand *p_op) {
    return QEL64_REG_CLASS(p_op->w_base) == QEL64_RC_GPR32 ||
           QEL64_REG_CLASS(p_op->w_index) == QEL64_RC_GPR32 ||
           (QEL64_REG_CLASS(p_op->w_base) == QEL64_RC_RIP && QEL64_REG_NUMBER(p_op->w_base) == 1);
}

/* An immediate of u_imm bytes for an operand of u_size bytes: when it is
 * shorter it is sign-extended, so the value read at the operand size must
 * fit the immediate signed (add eax, 0xffffffff takes 83 /0 ff). */
static inline bool immediate_fits(int64_t i_value, unsigned u_imm, unsigned u_size) {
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

/* A memory operand's displacement fits its field: 32 bits signed, or read
 * either way beside a 32-bit register. */
static inline bool disp_fits(const Qel64_Intel64_Operand *p_op) {
    if (QEL64_REG_CLASS(p_op->w_base) == QEL64_RC_RIP && (p_op->b_flags & QEL64_MEMF_RIP_TARGET) != 0)
        return true; /* checked once the instruction's length is known */
    if (p_op->w_base != QEL64_REG_NONE && is_addr32(p_op))
        return fits_either(p_op->i_value, 4);
    return fits_signed(p_op->i_value, 4);
}

#define ENC_KIND_BITS 16  /* bits of one operand in u_kinds and u_numbers */
#define ENC_KIND_COUNT 16 /* operand kind codes: absent, 12 register classes, memory, immediate, relative */
#define ENC_KIND_MEM 13
#define ENC_KIND_IMM 14
#define ENC_KIND_REL 15
#define ENC_ALL_NUMBERS 0xffffu

/* The register classes a database form can take: every class but ymm,
 * which only the built-in VEX forms take (a request with a ymm operand
 * goes to no database form). */
#define ENC_DB_CLASSES QEL64_RC_YMM
static_assert(QEL64_RC_YMM + 1 == QEL64_RC_COUNT, "ymm is the last class");
static_assert(ENC_DB_CLASSES <= ENC_KIND_MEM, "register classes and operand kinds share 16 bits");

static inline unsigned kind_bit(unsigned u_kind) {
    return 1u << u_kind;
}

#define ENC_SIG_BITS 4 /* bits of one operand's kind in a run key */

static inline size_t run_slot(uint64_t u_key, size_t i_mask) {
    return static_cast<size_t>((u_key * 0x9e3779b97f4a7c15ull) >> 20) & i_mask;
}

/* The slot of a choice key in a table of i_mask + 1 slots under the
 * multiplier u_hash (odd: see choice_hash). */
static inline size_t choice_slot(uint64_t u_key, uint64_t u_hash, size_t i_mask) {
    return static_cast<size_t>((u_key * u_hash) >> 20) & i_mask;
}

/* The multipliers a choice table's build tries, k from 0 to
 * ENC_CHOICE_HASHES - 1: the first is run_slot's; all are odd. */
#define ENC_CHOICE_HASHES 64
/* The keys a choice table's build lays out in its tries at most, about
 * (each try lays out all of them; one try at least): bounded at open, so
 * that a chain of many shapes (mov) builds in time linear in its keys;
 * unbounded for the built-in table's tables, made at build time. */
#define ENC_CHOICE_TRIAL_KEYS 4096
#define ENC_CHOICE_TRIAL_KEYS_BUILD UINT32_MAX
static inline uint64_t choice_hash(unsigned u_k) {
    return 0x9e3779b97f4a7c15ull + 2 * u_k * 0x6a09e667f3bcc909ull;
}

#define ENC_CHOICE_PART_BITS 10 /* one operand's kind and detail */
#define ENC_CACHE_LINE 64
#define ENC_CHOICE_KIND_BITS 4
#define ENC_IMM_CLASSES (ENC_IMM_BOUNDS + 1)

static_assert(ENC_KIND_COUNT <= (1u << ENC_CHOICE_KIND_BITS), "an operand kind takes 4 bits of a choice key");
static_assert(ENC_IMM_CLASSES <= (1u << (ENC_CHOICE_PART_BITS - ENC_CHOICE_KIND_BITS)), "value classes");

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

static inline bool chain_ready(const Qel64EncChain &s_chain) {
    return __atomic_load_n(&s_chain.u_state, __ATOMIC_ACQUIRE) == ENC_CHAIN_READY;
}

static inline uint8_t default_segment(const Qel64_Intel64_Operand *p_mem) {
    unsigned u_base_class = QEL64_REG_CLASS(p_mem->w_base);
    unsigned u_number = QEL64_REG_NUMBER(p_mem->w_base); /* r12 and r13 default to ds */
    if (is_gpr_class(u_base_class) && (u_number == ENC_NUM_RSP || u_number == ENC_NUM_RBP))
        return ENC_SEG_SS;
    return ENC_SEG_DS;
}

static inline uint8_t scale_bits(unsigned u_scale) {
    return u_scale == 8 ? 3 : u_scale == 4 ? 2 : u_scale == 2 ? 1 : 0;
}

/* The most bytes any form can produce: 9b, a segment, 67, the prefix
 * column, f0 f3 f2, REX, three opcode bytes, ModRM, SIB, disp32 and three
 * 8-byte immediates. Bytes are built here and copied out only when they
 * are an instruction of at most QEL64_ENC_MAX_BYTES. */
#define ENC_WORK_BYTES (7 + 1 + 3 + 6 + 3 * 8)

enum Qel64EncWriteResult { ENC_WRITE_OK, ENC_WRITE_REL_RANGE, ENC_WRITE_DISP_RANGE, ENC_WRITE_TOO_LONG };

/* Copies 0 to 15 bytes as two overlapping fixed-size moves (one byte
 * alone): much cheaper than a library call or a byte loop for a length
 * known only at run time. */
static inline void copy_short(uint8_t *pb_to, const uint8_t *pb_from, size_t i_count) {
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

/* The run of a chain for operand kinds u_sig (ENC_SIG_BITS per operand), an
 * entry whose i_form is -1 when none takes them. */
const Qel64EncCandidate *Qel64_Intel64_Encoder_FindRun(const Qel64EncChain &s_chain, unsigned u_sig);

/* The REX byte of a matched form, 0 when it needs none. */
uint8_t Qel64_Intel64_Encoder_RexOf(const Qel64EncMatch &s_enc);

/* Writes the whole instruction of a matched form (see qel64_intel64_encbytes.cpp). */
Qel64EncWriteResult Qel64_Intel64_Encoder_WriteInstruction(const Qel64EncMatch &s_enc,
                                                           const Qel64EncSizeContext &s_ctx, int i_prefixes,
                                                           int64_t i_address, uint8_t *pb_out,
                                                           int *pi_length);

/* ModRM (its reg field u_reg), SIB and displacement of a memory operand
 * at pb_out, as every form writes them; the byte count. *pi_rip_disp gets
 * the offset in them of the disp32 of a rip target, which the caller
 * measures from the instruction's end, else -1. */
int Qel64_Intel64_Encoder_PutMemory(const Qel64_Intel64_Operand *p_mem, unsigned u_reg, uint8_t *pb_out,
                                    int *pi_rip_disp);

/* ---- VEX- and XOP-encoded general-purpose instructions -------------------
 * andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx: the
 * database format has no field for a VEX prefix or a vvvv operand, so their
 * forms are a built-in table (qel64_intel64_encvex.cpp), reached after the
 * database. Their handles follow the records: a mnemonic is i_forms + 2 *
 * its first row, a form taken i_forms + 2 * row + W (1 for 64-bit
 * operands). The database's own mnemonics come first: a table that names
 * one of these keeps it. */

/* The handle of a mnemonic of the built-in VEX table (lower case), or -1. */
int Qel64_Intel64_Encoder_FindVex(const Qel64_Intel64_Encoder *p_enc, const char *pstr_mnemonic);

/* The handle of a lower-case mnemonic, -1 for none: the database's chain
 * head first, else the built-in VEX table (out of the common path). */
static inline int Qel64_Intel64_Encoder_FindHandle(const Qel64_Intel64_Encoder *p_enc,
                                                   const char *pstr_mnemonic) {
    int i_head = -1;
    if (__builtin_expect(
            Qel64_Intel64_DBReader_FindHead(&p_enc->s_db, pstr_mnemonic, &i_head) != QEL64_DBREADER_OK, 0))
        return Qel64_Intel64_Encoder_FindVex(p_enc, pstr_mnemonic);
    return i_head;
}

/* The count of handles, of mnemonics and forms: the records, then the VEX
 * table's; for tables kept per handle. */
size_t Qel64_Intel64_Encoder_HandleCount(const Qel64_Intel64_Encoder *p_enc);

/* The most operands a mnemonic (a database head or a VEX handle) takes:
 * QEL64_ENC_MAX_OPERANDS, or QEL64_ENC_MAX_VEX_OPERANDS for a VEX mnemonic
 * with a four-operand form. */
int Qel64_Intel64_Encoder_MostOperands(const Qel64_Intel64_Encoder *p_enc, int i_head);

/* Whether i_handle is a mnemonic handle of the VEX table. */
bool Qel64_Intel64_Encoder_IsVexMnemonic(const Qel64_Intel64_Encoder *p_enc, int i_handle);

/* The mnemonic of a VEX handle (of a mnemonic or a form), NULL for another. */
const char *Qel64_Intel64_Encoder_VexName(const Qel64_Intel64_Encoder *p_enc, int i_handle);

/* Encodes a request to a VEX mnemonic (its operands already checked, see
 * check_operands): the first of its rows that takes them, else the reason
 * of the one that came nearest. */
int Qel64_Intel64_Encoder_EncodeVex(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                    const Qel64_Intel64_Operand *p_operands, int i_operands,
                                    int64_t i_address, uint8_t *pb_out, int *pi_length, int *pi_form,
                                    Qel64_Intel64_EncodeError *p_error);

/* The error of a request no form took, by how far the nearest form matched. */
int Qel64_Intel64_Encoder_ReportMiss(int i_miss, const char *pstr_name,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands, int i_high8,
                                     Qel64_Intel64_EncodeError *p_error);

/* ---- Text parsing -------------------------------------------------------- */

/* The characters of names (mnemonics, registers, labels, directives): a
 * name starts with a letter, '_', '.' or '$' and goes on with those and
 * digits. Bit 1 of an entry: may start a name; bit 2: may stand in one;
 * bit 4: ends a statement's text (a comment's ';' or '#', a line end);
 * bit 8: a space between words (blank or tab). */
#define ENC_CHAR_NAME_START 1
#define ENC_CHAR_NAME 2
#define ENC_CHAR_END 4
#define ENC_CHAR_SPACE 8
struct Qel64EncNameChars {
    uint8_t b_class[256] = {};
    constexpr Qel64EncNameChars() {
        for (int c = 0; c < 256; c++) {
            bool b_start =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '$';
            bool b_inner = b_start || (c >= '0' && c <= '9');
            bool b_end = c == ';' || c == '#' || c == '\n' || c == '\r';
            bool b_space = c == ' ' || c == '\t';
            b_class[c] =
                static_cast<uint8_t>((b_start ? ENC_CHAR_NAME_START : 0) | (b_inner ? ENC_CHAR_NAME : 0) |
                                     (b_end ? ENC_CHAR_END : 0) | (b_space ? ENC_CHAR_SPACE : 0));
        }
    }
};
inline constexpr Qel64EncNameChars kQel64EncNameChars;

inline bool Qel64_Intel64_Encoder_IsNameStart(char c) {
    return (kQel64EncNameChars.b_class[static_cast<unsigned char>(c)] & ENC_CHAR_NAME_START) != 0;
}

/* A character of the given ENC_CHAR_ class. */
inline bool Qel64_Intel64_Encoder_CharIs(char c, unsigned u_class) {
    return (kQel64EncNameChars.b_class[static_cast<unsigned char>(c)] & u_class) != 0;
}

inline bool Qel64_Intel64_Encoder_IsNameChar(char c) {
    return (kQel64EncNameChars.b_class[static_cast<unsigned char>(c)] & ENC_CHAR_NAME) != 0;
}

#define ENC_TEXT_MNEMONIC_MAX 48

/* One operand as the text wrote it: the operand itself plus where it stood
 * and a label it names (a branch target or a [rip + label]). */
struct Qel64EncTextOperand {
    Qel64_Intel64_Operand s_op;
    int i_column;           /* 1-based column of the operand's first byte */
    int i_scale_column;     /* column of a written scale, 0 none */
    const char *pstr_label; /* label name inside the line, or NULL */
    size_t i_label_length;
};

struct Qel64EncTextLine {
    char str_mnemonic[ENC_TEXT_MNEMONIC_MAX]; /* lower case, zero-terminated; "" for a prefix word alone */
    int i_mnemonic_column;
    int i_prefix_column; /* column of the first written prefix, 0 none */
    int i_prefixes;      /* QEL64_PREFIX_ */
    int i_operands;
    int i_fourth_column; /* column after the third operand's comma (ParseInstruction), 0 none */
    Qel64EncTextOperand s_operand[QEL64_ENC_MAX_VEX_OPERANDS];
};

/* Fills p_error (which may be NULL) and returns i_code. */
int Qel64_Intel64_Encoder_SetError(Qel64_Intel64_EncodeError *p_error, int i_code, int i_column,
                                   int i_operand, const char *pstr_format, ...)
    __attribute__((format(printf, 5, 6)));

/* Parses an instruction from pstr_text (i_length bytes, comment allowed);
 * i_base_column is the column of pstr_text[0]. 0 or an error. */
int Qel64_Intel64_Encoder_ParseInstruction(const char *pstr_text, size_t i_length, int i_base_column,
                                           Qel64EncTextLine *p_line, Qel64_Intel64_EncodeError *p_error);

/* A value (number {("+" | "-") number}) at the start of pstr_text; *pi_used
 * gets the bytes read. 0 or QEL64_ENC_ERR_SYNTAX. */
int Qel64_Intel64_Encoder_ParseValue(const char *pstr_text, size_t i_length, int i_base_column,
                                     int64_t *pi_value, size_t *pi_used, Qel64_Intel64_EncodeError *p_error);

/* Encodes a parsed line: looks the mnemonic up, then encodes; label operands must have been resolved by the
 * caller (their s_op already holds the target). Errors carry text columns. */
int Qel64_Intel64_Encoder_EncodeParsed(const Qel64_Intel64_Encoder *p_enc, const Qel64EncTextLine *p_line,
                                       int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                       int *pi_form, Qel64_Intel64_EncodeError *p_error);

/* EncodeLine with every line read by ParseInstruction, the line scanner
 * (which reads the common shapes in one pass) left out: the tests hold
 * the two to the same results, errors and columns. */
int Qel64_Intel64_Encoder_EncodeLineParsed(const Qel64_Intel64_Encoder *p_enc, const char *pstr_line,
                                           size_t i_length, int64_t i_address, uint8_t *pb_out,
                                           int *pi_length, Qel64_Intel64_EncodeError *p_error);

/* The byte count of a size word ("dword" 4, "xmmword" 16 ...), 0 for a
 * name that is none. */
uint8_t Qel64_Intel64_Encoder_SizeWord(const char *pstr_name, size_t i_length);

/* The QEL64_PREFIX_ flag of a prefix word ("lock", "rep" ...), 0 none. */
int Qel64_Intel64_Encoder_PrefixWord(const char *pstr_name, size_t i_length);

/* ---- Fields of an encoded instruction ---------------------------------------- */

/* Where the fields of an instruction that form i_form encoded in i_length
 * bytes stand: per operand its immediate, relative or moffs field (i_at -1
 * none), and the 4-byte displacement of a memory operand whose
 * displacement was written as 32 bits. An x86 instruction is laid out
 * prefixes, REX, opcode, ModRM, SIB, displacement, suffix opcode,
 * immediates in operand order, so every field is found from the end. */
struct Qel64EncFields {
    int8_t i_at[QEL64_ENC_MAX_VEX_OPERANDS];
    uint8_t b_size[QEL64_ENC_MAX_VEX_OPERANDS];
    uint8_t b_relative[QEL64_ENC_MAX_VEX_OPERANDS]; /* a J operand */
    uint8_t b_signed[QEL64_ENC_MAX_VEX_OPERANDS];   /* sign-extended to a wider operand */
    int8_t i_disp32_at;                             /* -1 when the form has no ModRM */
};
void Qel64_Intel64_Encoder_FormFields(const Qel64_Intel64_Encoder *p_enc, int i_form, int i_length,
                                      Qel64EncFields *p_fields);
/* FormFields for a form of the VEX table (i_form past the records). */
void Qel64_Intel64_Encoder_VexFields(const Qel64_Intel64_Encoder *p_enc, int i_form, int i_length,
                                     Qel64EncFields *p_fields);

/* Whether a mnemonic (a chain head) has a form with a relative operand: a
 * name written alone after it is a branch target. */
bool Qel64_Intel64_Encoder_HasRelativeForm(const Qel64_Intel64_Encoder *p_enc, int i_head);

/* "(r64, m8)": the kinds of the operands, for error texts. */
int Qel64_Intel64_Encoder_FormatKinds(const Qel64_Intel64_Operand *p_operands, int i_operands, char *str_out,
                                      size_t i_size);

#endif
