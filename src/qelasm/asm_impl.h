/* asm_impl.h - the assembler's inner model, shared by its sources.
 *
 * Data runs one way: source text -> statements (asm_parse, asm_operands,
 * asm_directives) -> sections of fragments (this header) -> layout
 * (asm_layout) -> one writer (asm_flat). Writers read the finished layout
 * and never parse.
 *
 * A section is a list of fragments. A data fragment holds bytes whose size
 * is fixed when they are parsed, and fixups: fields whose value waits for
 * the layout. Every other fragment has a size that the layout decides: a
 * relaxable branch (short or long), an alignment, an .org, a .space whose
 * count is an expression. Two labels in one data fragment are a fixed
 * distance apart, so their difference is a number at once, as GNU as
 * computes it inside one frag; across a variable fragment it waits for the
 * layout. */
#ifndef QEL64_ASM_IMPL_H
#define QEL64_ASM_IMPL_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel64_intel64_encoder.h"

namespace qelasm {

/* ---- Storage ------------------------------------------------------------ */

/* A growing array of records kept in chunks of 2^kShift: growth adds a
 * chunk and never moves or copies the records before it, so a table of a
 * million symbols neither holds two copies while it grows nor touches
 * memory it does not fill (a vector's doubling does both). Indexes stay
 * what they were; shrinking (resize to fewer) keeps the chunks for reuse. */
template <typename T, unsigned kShift = 12> class Pool {
  public:
    size_t size() const { return i_size; }
    bool empty() const { return i_size == 0; }
    T &operator[](size_t i) { return chunks[i >> kShift][i & kMask]; }
    const T &operator[](size_t i) const { return chunks[i >> kShift][i & kMask]; }
    T &back() { return (*this)[i_size - 1]; }
    void push_back(const T &s_item) {
        if ((i_size >> kShift) == chunks.size())
            add_chunk();
        chunks[i_size >> kShift].push_back(s_item);
        i_size++;
    }
    /* to fewer records only */
    void resize(size_t i_count) {
        while (i_size > i_count) {
            chunks[(i_size - 1) >> kShift].pop_back();
            i_size--;
        }
    }

    template <typename P, typename R> struct Iterator {
        P *p_pool;
        size_t i;
        R &operator*() const { return (*p_pool)[i]; }
        Iterator &operator++() {
            i++;
            return *this;
        }
        bool operator!=(const Iterator &s_other) const { return i != s_other.i; }
    };
    Iterator<Pool, T> begin() { return {this, 0}; }
    Iterator<Pool, T> end() { return {this, i_size}; }
    Iterator<const Pool, const T> begin() const { return {this, 0}; }
    Iterator<const Pool, const T> end() const { return {this, i_size}; }

  private:
    static constexpr size_t kMask = (size_t{1} << kShift) - 1;
    /* out of line: a push into a chunk with room then needs no stack frame */
    __attribute__((noinline)) void add_chunk() {
        chunks.emplace_back();
        chunks.back().reserve(size_t{1} << kShift);
    }
    std::vector<std::vector<T>> chunks;
    size_t i_size = 0;
};

/* Bytes in one block of malloc's: it grows by realloc (which moves a large
 * block by remapping its pages, so growth neither copies it nor holds two
 * copies), and the block can be taken whole (Release), as the flat image
 * is made of its section's bytes in place. Out of memory throws
 * std::bad_alloc, as a vector would. */
class ByteStore {
  public:
    ByteStore() = default;
    ByteStore(const ByteStore &) = delete;
    ByteStore &operator=(const ByteStore &) = delete;
    ByteStore(ByteStore &&s_other) noexcept
        : pb_data(s_other.pb_data), i_size(s_other.i_size), i_capacity(s_other.i_capacity) {
        s_other.pb_data = nullptr;
        s_other.i_size = s_other.i_capacity = 0;
    }
    ByteStore &operator=(ByteStore &&s_other) noexcept {
        std::swap(pb_data, s_other.pb_data);
        std::swap(i_size, s_other.i_size);
        std::swap(i_capacity, s_other.i_capacity);
        return *this;
    }
    ~ByteStore() { std::free(pb_data); }
    uint8_t *data() { return pb_data; }
    const uint8_t *data() const { return pb_data; }
    size_t size() const { return i_size; }
    /* i_count more bytes at the end, uninitialised: their first byte */
    uint8_t *Extend(size_t i_count) {
        if (i_count > i_capacity - i_size)
            Reserve(std::max(i_size + i_count, i_capacity + i_capacity / 2 + 64));
        uint8_t *pb_at = pb_data + i_size;
        i_size += i_count;
        return pb_at;
    }
    void Append(const uint8_t *pb_bytes, size_t i_count) {
        if (i_count > 0)
            std::memcpy(Extend(i_count), pb_bytes, i_count);
    }
    void Reserve(size_t i_bytes) {
        if (i_bytes <= i_capacity)
            return;
        void *p_new = std::realloc(pb_data, i_bytes);
        if (p_new == nullptr)
            throw std::bad_alloc();
        pb_data = static_cast<uint8_t *>(p_new);
        i_capacity = i_bytes;
    }
    /* The block (nullptr when none was made), the store left empty: the
     * caller frees it. */
    uint8_t *Release() {
        uint8_t *pb = pb_data;
        pb_data = nullptr;
        i_size = i_capacity = 0;
        return pb;
    }

  private:
    uint8_t *pb_data = nullptr;
    size_t i_size = 0;
    size_t i_capacity = 0;
};

/* Names and texts copied out of the source, in blocks that never move: a
 * view of what is kept stays valid for the life of the assembly. */
class TextArena {
  public:
    std::string_view Keep(std::string_view s_text) {
        if (s_text.size() > i_left) {
            size_t i_block = std::max(s_text.size(), kBlock);
            blocks.push_back(
                std::unique_ptr<char[]>(new char[i_block])); /* not zeroed: written before read */
            p_next = blocks.back().get();
            i_left = i_block;
        }
        if (!s_text.empty())
            std::memcpy(p_next, s_text.data(), s_text.size());
        std::string_view s_kept(p_next, s_text.size());
        p_next += s_text.size();
        i_left -= s_text.size();
        return s_kept;
    }

  private:
    static constexpr size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    char *p_next = nullptr;
    size_t i_left = 0;
};

/* ---- Places -------------------------------------------------------------- */

/* Where a statement stands: a file (index into Assembler::files), a line
 * and a column, and, for a line produced by a macro, the place of the call. */
struct Place {
    uint32_t u_file = 0;
    uint32_t u_line = 0;
    uint32_t u_column = 0;
    int32_t i_caller = -1; /* index into Assembler::callers, -1 none */
};

/* ---- Expressions ----------------------------------------------------------- */

enum ExprOp : uint8_t {
    X_NUM,  /* i_value */
    X_SYM,  /* symbol i_value */
    X_NEG,  /* -a */
    X_NOT,  /* ~a */
    X_LNOT, /* !a */
    X_MUL,  /* binary operators: a op b */
    X_DIV,
    X_MOD,
    X_SHL,
    X_SHR,
    X_OR,
    X_AND,
    X_XOR,
    X_ORNOT, /* a ! b: a | ~b, as GNU as reads it */
    X_ADD,
    X_SUB,
    X_EQ,
    X_NE,
    X_LT,
    X_GT,
    X_LE,
    X_GE,
    X_LAND,
    X_LOR,
    X_REG, /* a register inside an operand: i_value is its QEL64_REG code */
};

struct Expr {
    int64_t i_value = 0;
    int32_t i_a = -1, i_b = -1;
    uint32_t u_column = 0; /* of a number or a name, for messages */
    uint8_t b_op;
    uint8_t b_specifier = 0; /* X_SYM: a relocation specifier written after the name (sym@PLT): RS_ */
    uint16_t w_depth = 1;    /* the tree's depth, at most k_max_expr_depth + 1 */
};
static_assert(sizeof(Expr) == 24, "the depth fits the padding");

/* The deepest expression the parser builds (nested parentheses and unary
 * operators, .eqv texts inside one another, or a chain such as 1+1+...+1):
 * every walk over an expression recurses once a level, so the depth stays
 * within what the stack holds. */
constexpr unsigned k_max_expr_depth = 1000;

/* Relocation specifiers (sym@PLT ...), for objects. */
enum RelocSpec : uint8_t {
    RS_NONE,
    RS_PLT,
    RS_GOTPCREL,
    RS_GOT,
    RS_GOTOFF,
    RS_GOTPLT,
    RS_TPOFF,
    RS_DTPOFF,
    RS_GOTTPOFF,
    RS_TLSGD,
    RS_TLSLD,
    RS_PLTOFF, /* the large model's 64-bit offset of a PLT entry from the GOT */
};

/* A value as far as it is known. */
enum ValueKind : uint8_t {
    V_CONST,   /* i_value */
    V_LABEL,   /* the address of data fragment u_frag + i_value */
    V_SYMBOL,  /* symbol i_sym (not defined yet) + i_value */
    V_COMPLEX, /* depends on the layout some other way */
};

struct Value {
    uint8_t b_kind = V_CONST;
    int64_t i_value = 0;
    uint32_t u_frag = 0;
    int32_t i_sym = -1;
};

/* ---- Symbols ----------------------------------------------------------------- */

enum SymbolKind : uint8_t {
    SYM_UNDEFINED,
    SYM_LABEL,    /* u_frag + i_offset */
    SYM_EQUATE,   /* i_expr, evaluated where it is used */
    SYM_CONSTANT, /* i_value */
};

/* The fields few symbols use, kept beside the table (Assembler::
 * symbol_extras) so that the record every label and reference reads stays
 * small: .size, .comm, "x = label" and .eqv. */
struct SymbolExtra {
    int64_t i_common_size = 0;
    int64_t i_common_align = 0;
    int32_t i_size_expr = -1;
    Place s_size_place; /* of the .size */
    int32_t i_set_expr =
        -1; /* "x = label" (then SYM_LABEL): the expression, whose symbol lends x its type and size */
    std::string_view s_text; /* .eqv: the expression's text, read again at each use */
};

/* The fields the layout, the expressions and the relocations read come
 * first, in 32 bytes, so that one cache line holds them wherever a record
 * starts (the table's records are 96 bytes apart); the name and the places
 * for messages follow. */
struct Symbol {
    int64_t i_value = 0; /* offset in the fragment, or the constant */
    uint32_t u_frag = 0;
    int32_t i_expr = -1;
    int32_t i_copy_of = -1; /* a use's copy of "x = label": the symbol x, which an object names if global */
    uint8_t b_kind = SYM_UNDEFINED;
    uint8_t b_busy = 0; /* being evaluated (a cycle is an error) */
    uint8_t b_used = 0;
    uint8_t b_fixed = 0;    /* .eqv: evaluated at each use */
    uint8_t b_assigned = 0; /* defined by = .set .equ (redefinable unless .equiv) */
    uint8_t b_equiv = 0;    /* .equiv: a second definition is an error */
    uint8_t b_global = 0;   /* .globl, recorded for objects */
    uint8_t b_weak = 0;     /* .weak: a branch to it is long (the linker may bind it elsewhere) */
    /* for objects: .globl .weak .local, visibility, .type, .size, .comm */
    uint8_t b_binding = 0; /* 0 local, elf::STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE */
    uint8_t b_common = 0;
    uint8_t b_kept = 0; /* a local the object's symbol table keeps (a relocation names it) */
    uint8_t b_tls = 0;  /* referenced through a TLS specifier */
    std::string_view s_name;
    int32_t i_extra = -1; /* its SymbolExtra, -1 none (every field its default) */
    uint8_t b_visibility = 0;
    uint8_t b_type = 0;
    uint8_t b_type_given = 0;   /* by a .type after any .set of the symbol */
    uint8_t b_weakref = 0;      /* .weakref NAME, TARGET: an equate of TARGET the symbol table leaves out */
    uint8_t b_forced_local = 0; /* .local */
    uint8_t b_named_value = 0;  /* an unnamed .eqv value that names a symbol (memory as an operand) */
    Place s_defined;
    Place s_used; /* first use, for "undefined symbol" */
};
static_assert(sizeof(Symbol) == 96, "the hot fields' 32 bytes stay within one line");

/* ---- Sections and fragments -------------------------------------------------------- */

enum FragKind : uint8_t {
    FR_DATA,   /* bytes [u_begin, u_begin + u_size) of the section's pool, fixups */
    FR_BRANCH, /* a relaxable branch: Assembler::branches[u_index] */
    FR_ALIGN,  /* pad to 1 << b_align, at most u_max bytes, with b_fill (or nops) */
    FR_ORG,    /* pad to expression i_expr, with b_fill */
    FR_SPACE,  /* i_expr bytes of b_fill, or of the b_unit-byte item u_pattern (.fill) */
    FR_CFA,    /* a DW_CFA_advance_loc by i_expr (a code distance): 0, 1, 2, 3 or 5 bytes */
    FR_LEB,    /* .uleb128 / .sleb128 (b_fill 1) of i_expr, a value the layout decides */
    FR_LINE,   /* a line table's advance by i_expr (a code distance) and the line delta u_pattern */
};

struct Frag {
    uint8_t b_kind;
    uint8_t b_fill = 0;
    uint8_t b_align = 0;
    uint8_t b_code = 0;   /* an alignment in code: GNU as's nops */
    uint8_t b_const = 0;  /* FR_ORG: the target is a number (an offset in the section) */
    uint8_t b_unit = 0;   /* FR_SPACE: the size of the item u_pattern, 0 for b_fill bytes */
    uint8_t b_valued = 0; /* FR_LEB, FR_CFA, FR_LINE: u_run holds the settled value (an object's layout) */
    uint32_t u_section;
    uint32_t u_part = 0;
    uint32_t u_begin = 0;   /* FR_DATA: first byte in the part's pool */
    uint32_t u_size = 0;    /* the current size */
    uint32_t u_index = 0;   /* FR_BRANCH: the branch */
    uint32_t u_max = 0;     /* FR_ALIGN: largest padding, 0 no limit */
    int32_t i_expr = -1;    /* FR_ORG, FR_SPACE */
    uint64_t u_pattern = 0; /* FR_SPACE with b_unit: the item's bytes, little-endian; FR_LINE: the
                               line delta (int64_t), k_end_sequence for the end of a sequence */
    uint64_t u_address = 0; /* offset in the section, after layout */
    uint32_t u_region = 0;  /* relaxation: fragments between two alignments or .org share one */
    /* relaxation walks the variable fragments alone: a data fragment's offset is
       its anchor's (the variable fragment before it, UINT32_MAX none) end plus
       u_run, the data bytes between; a variable fragment has its place u_order
       among the section's variable fragments (u_run of a variable fragment: see b_valued) */
    uint32_t u_anchor = UINT32_MAX;
    uint32_t u_order = 0;
    uint64_t u_run = 0;
    Place s_place;
};

/* A field whose value waits for the layout. */
struct Fixup {
    uint32_t u_frag;
    uint32_t u_offset; /* of the field in the fragment's bytes */
    uint8_t b_size;    /* 1, 2, 4 or 8 */
    uint8_t b_pcrel;   /* the value is the target less the end of the instruction */
    uint8_t b_signed;  /* signed field (displacement, sign-extended imm32) */
    uint8_t b_to_end;  /* bytes from the field's start to the instruction's end */
    int32_t i_expr;
    const char *pstr_what; /* the instruction's mnemonic or the directive, for messages */
    Place s_place;
    uint8_t b_branch = 0;   /* the target of a call or jump (PLT32 to a global) */
    uint8_t b_field_at = 0; /* the field's offset in its instruction (GOTPCRELX reads the opcode) */
};

/* A branch with a rel8 and a rel32 form: both encodings are kept with a
 * zero offset, whose field is the last bytes of the instruction. */
struct Branch {
    uint8_t b_short[QEL64_ENC_MAX_BYTES];
    uint8_t b_long[QEL64_ENC_MAX_BYTES];
    uint8_t b_short_length;
    uint8_t b_long_length;
    uint8_t b_is_long = 0;
    uint8_t b_relocated = 0; /* an object's relocation fills the rel32 (the branch stays long) */
    int32_t i_expr;          /* the target */
    const char *pstr_mnemonic;
    Place s_place; /* of the target operand */
};

/* .symver NAME, NAME2@NODE[, local|hidden|remove]: NAME's versioned name. */
enum SymverOption : uint8_t { SV_NONE, SV_LOCAL, SV_HIDDEN, SV_REMOVE };
struct Symver {
    int32_t i_sym;
    std::string str_name; /* NAME2@NODE, NAME2@@NODE or NAME2@@@NODE */
    uint8_t b_option;     /* SV_ */
};

/* A relocation of an object: in section u_section at u_offset, against
 * symbol i_sym (an assembler symbol) or, when i_sym is -1, the section
 * symbol of u_target. */
struct Reloc {
    uint64_t u_offset;
    uint32_t u_type;
    int32_t i_sym;
    uint32_t u_target;
    int64_t i_addend;
};

/* One section (subsections are parts of it, in number order). */
struct Section {
    std::string str_name;
    uint32_t u_flags = 0; /* SECF_ */
    uint32_t u_type = 0;  /* SECT_ */
    uint32_t u_entsize = 0;
    uint8_t b_align = 0;           /* log2 of the largest alignment asked for */
    std::vector<uint32_t> s_parts; /* indexes into Assembler::parts, by subsection */
    uint64_t u_size = 0;           /* after layout */
    uint64_t u_address = 0;        /* in the flat image, after layout */
    std::string str_group;         /* a section group's signature ("G") */
    uint8_t b_comdat = 0;
    std::string str_link_to;     /* "o": the symbol whose section this one follows (SHF_LINK_ORDER) */
    std::vector<Reloc> s_relocs; /* an object's relocations, after layout */
};

#define SECF_ALLOC 0x1
#define SECF_WRITE 0x2
#define SECF_EXEC 0x4
#define SECF_MERGE 0x10
#define SECF_STRINGS 0x20
#define SECF_TLS 0x400
#define SECF_GROUP 0x200
#define SECF_LINK_ORDER 0x80
#define SECT_PROGBITS 1
#define SECT_NOBITS 8
#define SECT_NOTE 7
#define SECT_INIT_ARRAY 14
#define SECT_FINI_ARRAY 15
#define SECT_PREINIT_ARRAY 16

/* One subsection: its fragments in order and the bytes of its data. */
struct Part {
    uint32_t u_section;
    int64_t i_subsection;
    std::vector<uint32_t> s_frags;
    ByteStore s_bytes;
};

/* A listing line: a statement's bytes. */
struct ListEntry {
    Place s_place;
    uint32_t u_frag;
    uint32_t u_offset;
    uint32_t u_length;
    uint32_t u_text; /* the line's text: index into Assembler::list_texts */
};

/* ---- The source ------------------------------------------------------------- */

/* A line marker ("# 12 \"file.c\" 1", as the C preprocessor writes them):
 * the line after physical line u_at is line u_line of file u_name (an index
 * into Assembler::marker_names). */
struct LineMarker {
    uint32_t u_at;
    uint32_t u_line;
    uint32_t u_name;
};

struct SourceFile {
    std::string str_name;
    std::vector<LineMarker> line_markers; /* in line order */
    std::string str_storage;              /* an included file's text (the main text is the caller's), or
                                             the main text read again for the messages */
    std::string_view s_text;              /* the text; of a text read in blocks, what was read so far */
    std::vector<uint32_t> s_line_starts;  /* made when a message needs a line */
    size_t i_starts_scanned = 0;          /* of s_text, for s_line_starts (a text read in blocks grows) */
    /* The main text may be given back as it is read (Assembler::
     * i_release_step): once some of it was, s_text no longer holds it (the
     * names, cached texts and bodies that outlive a line were copied out),
     * and the first message that shows a line reads the file again. */
    bool b_given_back = false;
    bool b_read_again = false;
    size_t u_newlines = 0; /* of a text given back, counted as it was read */
};

/* ---- Limits ----------------------------------------------------------------- */

struct Limits {
    uint64_t u_max_output = (1ull << 31) - 1; /* a flat image of 2 GiB or more is refused */
    uint32_t u_max_include_depth = 64;
    uint32_t u_max_macro_depth = 1000;    /* nested macro calls, as GNU as's limit */
    uint64_t u_max_expanded = 1ull << 28; /* bytes of text made by macros and repeats */
    uint32_t u_max_layout_passes = 10000;
};

/* ---- The assembler ------------------------------------------------------------- */

struct Reader; /* the parser's state (asm_parse.cpp) */

/* Call frame information (asm_cfi.cpp): one instruction at its place in the
 * code, and one procedure from .cfi_startproc to .cfi_endproc. */
struct CfiOp {
    int32_t i_where; /* a label at the place */
    std::string str_bytes;
    uint8_t b_ends_cie = 0; /* remember_state, escape: a CIE's initial instructions stop before it */
};

struct CfiProc {
    int32_t i_start = -1, i_end = -1; /* labels */
    uint32_t u_section = 0;
    bool b_simple = false;
    bool b_signal = false;
    uint32_t u_return_column = 16;
    uint8_t b_personality_encoding = 0xff;
    int32_t i_personality = -1; /* expression */
    uint8_t b_lsda_encoding = 0xff;
    int32_t i_lsda = -1;
    int64_t i_cfa_offset = 8;
    std::vector<int64_t> s_remembered;
    std::vector<CfiOp> s_ops;
    Place s_place;
};

/* Line information (asm_dwarf.cpp): the file table of .file N, the .loc
 * being read, and the rows, per code section, in order. */
struct LineFile {
    std::string str_name;
    uint32_t u_dir = 0;
    bool b_set = false;
    bool b_md5 = false;
    uint8_t b_digest[16] = {};
};

#define LINEF_IS_STMT 0x1
#define LINEF_BASIC_BLOCK 0x2
#define LINEF_PROLOGUE_END 0x4
#define LINEF_EPILOGUE_BEGIN 0x8
#define LINEF_VIEW_RESET 0x10 /* view -0 */
#define LINEF_VIEW_ZERO 0x20  /* view 0: the view must be 0 */

struct LineRow {
    int32_t i_where = -1; /* a label at the row's address */
    uint32_t u_file = 1;
    uint32_t u_line = 1;
    uint32_t u_column = 0;
    uint32_t u_discriminator = 0;
    uint32_t u_isa = 0;
    uint8_t b_flags = LINEF_IS_STMT;
    int32_t i_view = -1; /* view .LVUn: the symbol given the row's view number */
    Place s_place;
};

struct LineSequence {
    uint32_t u_section;
    std::vector<std::pair<int64_t, LineRow>> s_rows; /* by subsection, then in order */
};

struct LineInfo {
    int i_level = 0; /* --gdwarf-N, 0 none: the line table's version is at least 3 */
    std::vector<std::string> dirs;
    std::vector<bool> dir_set;
    std::vector<LineFile> files;
    LineRow s_current;
    bool b_pending = false; /* a .loc waits for the next instruction */
    bool b_any = false;     /* a .loc was read */
    std::vector<LineSequence> sequences;
    std::vector<int32_t> section_sequence; /* per section: its sequence, -1 none */
    /* in code, where GNU as's fragments break inside one of ours: a
       constant .skip, .space, .zero or .fill is a fragment of its own
       there: {fragment, offset before, offset after} */
    std::vector<std::array<uint32_t, 3>> fill_breaks;
    /* -g / --gdwarf-N for a source without .file N: a row for each
       instruction's source line, and a compile unit describing the code */
    bool b_generate = false;
    int i_unit_version = 3; /* of a compile unit for rows when no --gdwarf-N names one: 2 under -g */
    std::vector<std::string> generated_names; /* file k + 1 of the generated rows */
    std::string_view s_last_name;             /* of the last generated row: one row a line */
    uint32_t u_last_line = 0;
    int32_t i_line_start = -1; /* a label at the start of .debug_line */
};

/* A message kept for a library caller. */
struct CapturedDiagnostic {
    int i_severity; /* QEL64_DIAG_ */
    Place s_place;
    std::string str_file;
    std::string str_text;
};

/* The bytes of instruction texts already encoded. Real code repeats its
 * instructions (the .text of libc and libstdc++ holds one distinct line for
 * seven), and an instruction that names no symbol and no "." encodes to the
 * same bytes wherever it stands, so a repeat takes the first one's bytes.
 * A slot holds the entry's index and kTagBits of the text's hash, so a
 * miss reads the slot alone; at most kMaxEntries texts are kept, of at
 * most UINT16_MAX bytes. */
struct StatementCache {
    static constexpr size_t kMaxEntries = 1u << 18;
    struct Entry {
        const char *p_text;
        uint32_t u_at; /* of its bytes in s_bytes */
        uint16_t u_length;
        uint8_t b_bytes;
    };
    /* a slot: the tag above kEntryBits, entry + 1 below (0 empty) */
    using Slot = uint32_t;
    static constexpr unsigned kEntryBits = 19, kTagBits = 32 - kEntryBits;
    static_assert(kMaxEntries < (1u << kEntryBits), "entry + 1 fits below the tag");
    static Slot Tag(uint64_t u_hash) {
        return static_cast<Slot>(u_hash >> 32) & ~((Slot{1} << kEntryBits) - 1);
    }
    std::vector<Slot> s_slots = std::vector<Slot>(kMinSlots);
    /* The slots to start a source of i_bytes with: twice one entry per 64
     * bytes (GCC's output holds one distinct instruction per 50 to 60), so
     * that a short file clears no more than it uses and a longer one seldom
     * grows; past kStartSlotsMax the table grows as entries come. */
    static constexpr size_t kMinSlots = 256, kStartSlotsMax = 1u << 16;
    static size_t StartSlots(size_t i_bytes) {
        size_t i_slots = kMinSlots;
        while (i_slots < i_bytes / 32 && i_slots < kStartSlotsMax)
            i_slots *= 2;
        return i_slots;
    }
    std::vector<Entry> s_entries;
    std::vector<uint8_t> s_bytes;
    /* Text that does not repeat (generated code, a file of distinct lines)
     * would pay a hash, a probe and a copy for every line and gain nothing:
     * the cache counts its hits over windows of kWindow lookups, and after a
     * window where fewer than one in kMinHitShare found their text it stands
     * aside for u_off_windows windows of statements (kOffWindows at first,
     * twice as many after each window that fails again, back to kOffWindows
     * after one that does not), then looks again. */
    static constexpr uint32_t kWindow = 2048;
    static constexpr uint32_t kMinHitShare = 8;
    static constexpr uint32_t kOffWindows = 31;
    static constexpr uint32_t kMaxOffWindows = 255;
    uint32_t u_lookups = 0; /* in the window */
    uint32_t u_hits = 0;    /* in the window */
    uint32_t u_off_windows = kOffWindows;
    uint32_t u_off_left = 0; /* statements still to go without the cache */
    /* The text of the statement being assembled when it was looked for and
     * not found (p_missed nullptr otherwise): kept if its bytes may be. */
    const char *p_missed = nullptr;
    uint16_t u_missed_length = 0;
    uint64_t u_missed_hash = 0;
};
static_assert(sizeof(StatementCache::Entry) == 16, "an entry is two words");

/* A slot of the symbol table: the symbol's index (-1 empty) and the high
 * half of its name's hash, so that a probe of another name is told apart
 * without reading the symbol or its name. */
struct SymbolSlot {
    int32_t i_sym = -1;
    uint32_t u_tag = 0;
};

/* The symbols whose names end in a decimal number (.LVL12, .LASF3, .L7:
 * the compilers' local labels, most of a debug build's names), by the
 * name without its number (the stem) and then by the number: a lookup
 * reads a dense array in about the order the numbers come, not a random
 * slot of a table of every name. A number the arrays' budget cannot reach
 * goes to the table of slots instead, so the arrays stay within a few
 * entries per symbol whatever the names. */
struct StemHash {
    size_t operator()(std::string_view s_stem) const; /* keyed (asm_hash.cpp) */
};
struct NumberedNames {
    std::vector<int32_t> by_number; /* the symbol of each number, -1 none */
    bool b_spilled = false;         /* some names of the stem are in the hashed slots */
};
/* The stems looked up last and their indexes into Assembler::numbered. */
struct RecentStems {
    static constexpr size_t kCount = 8;
    /* A stem's length and last two characters (".LVL", ".LVU", ".LBB" and
       ".LASF" differ there): compared before the stem itself. A stem is
       never empty. */
    static uint32_t Key(std::string_view s_stem) {
        const size_t i = s_stem.size();
        return static_cast<uint32_t>(i) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(s_stem[i > 1 ? i - 2 : 0])) << 8 |
               static_cast<unsigned char>(s_stem[i - 1]);
    }
    std::string_view s_stems[kCount];
    uint32_t u_keys[kCount] = {};
    int32_t i_indexes[kCount] = {-1, -1, -1, -1, -1, -1, -1, -1};
    uint32_t u_next = 0;
};

/* The encoding of an instruction whose one operand is a branch target
 * (jmp/jcc/call sym): encoded with a zero target, its bytes depend on the
 * mnemonic, the prefixes and the operand as written alone, so each chain
 * head that branches keeps the last one it gave, short (0) and long (1). */
struct BranchEncoding {
    Qel64_Intel64_Operand s_op{};
    int i_prefixes = -1; /* -1 none kept */
    int i_length = 0;
    int i_form = -1;
    uint8_t b_bytes[QEL64_ENC_MAX_BYTES];
};

struct Assembler {
    const Qel64_Intel64_Encoder *p_enc = nullptr;
    FILE *fp_errors = nullptr;
    FILE *fp_print = nullptr; /* .print */
    Limits s_limits;
    int64_t i_base = 0; /* address of the image's first byte */
    long i_errors = 0;
    long i_warnings = 0;
    bool b_no_warn = false; /* -W: warnings are not reported */
    bool b_fatal_warnings = false;
    bool b_list = false;

    std::deque<SourceFile> files;
    std::deque<std::string> texts; /* macro expansions, names made up: kept */
    TextArena names;           /* symbols' names and the statement cache's texts, copied out of the source */
    size_t i_release_step = 0; /* give the main text back in steps of this many bytes once read, 0 never */
    /* the main text read in blocks (AsmOptions::pfn_read) into a buffer of i_text_room bytes */
    long (*pfn_read)(void *, char *, size_t) = nullptr;
    void *p_read_context = nullptr;
    size_t i_text_room = 0;
    std::deque<std::string> mnemonic_names;                /* for fixups' messages */
    bool b_quiet = false;                                  /* layout passes before the last: no messages */
    std::vector<CapturedDiagnostic> *p_captured = nullptr; /* messages kept for a library caller */
    int32_t i_divided_by_zero = -1;                        /* the expression last warned of, so once */
    uint32_t u_layout_passes = 0;
    uint64_t u_symbol_refs = 0; /* names and "." read in expressions so far */
    StatementCache s_cache;
    /* per mnemonic handle (see Qel64_Intel64_Encoder_HandleCount) */
    std::vector<int8_t> head_relative;    /* has a relative form, -1 not known yet */
    std::vector<const char *> head_names; /* the mnemonic, for messages */
    std::vector<Place> callers;           /* the call places of macro lines */
    std::vector<uint8_t> caller_is_macro; /* per caller: a macro's call, not a repeat */
    std::deque<std::string> marker_names; /* the files line markers name */
    std::vector<uint16_t> branch_slots;   /* per handle: its entry in branch_encodings + 1, 0 none */
    std::vector<std::array<BranchEncoding, 2>> branch_encodings; /* short and long, per head that branches */

    Pool<Expr> exprs;
    Pool<Symbol> symbols;
    std::vector<SymbolExtra> symbol_extras; /* indexed by Symbol::i_extra */
    std::vector<SymbolSlot> symbol_slots;   /* open-addressed by the name's hash */
    uint32_t u_slotted = 0;                 /* symbols in symbol_slots */
    std::vector<NumberedNames> numbered;    /* per stem */
    size_t i_numbered_entries = 0;          /* of all the stems' arrays */
    std::unordered_map<std::string_view, uint32_t, StemHash> stem_index; /* stem: index into numbered */
    RecentStems s_recent_stems;
    std::unordered_map<uint64_t, uint32_t> local_counts; /* numeric label N: its definitions so far */

    std::vector<Section> sections;
    std::vector<Part> parts;
    std::vector<Frag> frags;
    std::vector<Fixup> fixups;
    std::vector<Branch> branches;
    std::vector<ListEntry> list;
    std::vector<std::string_view> list_texts;

    std::unordered_map<std::string, uint32_t> section_index;
    uint64_t u_output_bytes = 0; /* bytes appended so far, against s_limits.u_max_output */
    bool b_output_full = false;
    Place s_statement;            /* the statement being assembled */
    std::string_view s_line_text; /* the line it stands in */
    Reader *p_reader = nullptr;

    /* objects */
    bool b_object = false;                 /* write an ELF relocatable object, not a flat image */
    bool b_shared = false;                 /* -mshared: jumps to globals keep their relocation */
    bool b_relax_relocations = true;       /* GOTPCRELX / REX_GOTPCRELX where the instruction allows */
    bool b_got_used = false;               /* a GOT-relative specifier: _GLOBAL_OFFSET_TABLE_ is named */
    bool b_att_reported = false;           /* AT&T syntax was named (once) */
    bool b_noexecstack = false;            /* --noexecstack: .note.GNU-stack */
    std::vector<std::string> include_dirs; /* -I: where .include looks after the including file's folder */
    std::vector<std::string> idents;       /* .ident: the .comment section */
    std::vector<Symver> symvers;           /* .symver, in source order */
    std::string str_file;                  /* .file "name": the STT_FILE symbol */
    uint32_t u_first_global = 0;           /* the symbol table's first non-local entry */
    CfiProc s_cfi_proc;                    /* the procedure being described */
    bool b_cfi_open = false;
    std::vector<CfiProc> cfi_procs;
    bool b_cfi_eh_frame = true; /* .cfi_sections: the tables written */
    bool b_cfi_debug_frame = false;
    LineInfo s_lines;

    uint32_t u_part = 0;                 /* the current part */
    std::vector<uint32_t> section_stack; /* .pushsection: parts */
    uint32_t u_previous = 0;             /* .previous */
};

/* ---- Scanning ----------------------------------------------------------------- */

/* A flag for each byte value: set for the characters of s_chars. */
struct CharSet {
    bool b_in[256] = {};
    constexpr explicit CharSet(std::string_view s_chars) {
        for (char c : s_chars)
            b_in[static_cast<unsigned char>(c)] = true;
    }
};

/* A statement's text: p is the start of its line, so that a position is
 * its column less one. */
struct Cursor {
    const char *p;
    size_t i_pos;
    size_t i_end;
    Place s_line; /* the line's place; u_column unused */

    bool AtEnd() const { return i_pos >= i_end; }
    char Peek(size_t i_ahead = 0) const { return i_pos + i_ahead < i_end ? p[i_pos + i_ahead] : '\0'; }
    void SkipSpace() {
        while (i_pos < i_end && (p[i_pos] == ' ' || p[i_pos] == '\t'))
            i_pos++;
    }
    bool Eat(char c) {
        SkipSpace();
        if (Peek() != c)
            return false;
        i_pos++;
        return true;
    }
    Place At(size_t i_at) const {
        Place s_place = s_line;
        s_place.u_column = static_cast<uint32_t>(i_at + 1);
        return s_place;
    }
    Place Here() const { return At(i_pos); }
    /* The length of the name at the cursor, 0 when none starts here. */
    size_t NameLength() const;
    std::string_view Text(size_t i_from) const { return std::string_view(p + i_from, i_pos - i_from); }
};

bool IsNameStart(char c);
bool IsNameChar(char c);
/* Case-insensitive comparison with a lower-case word. */
bool WordIs(std::string_view s_text, std::string_view s_word);

/* The hash of source text for the tables (asm_hash.cpp): keyed per process. */
uint64_t HashText(const char *p, size_t i_length);
/* A faster keyed hash for the statement cache (probes bounded there). */
uint64_t HashLine(const char *p, size_t i_length);

/* ---- Symbols (asm_symbols.cpp) ------------------------------------------------------- */

/* The symbol of a name, created (undefined) when new. */
int32_t FindSymbol(Assembler *p_asm, std::string_view s_name);
/* The symbol of a name, or -1 when there is none. */
int32_t LookupSymbol(const Assembler *p_asm, std::string_view s_name);
/* A symbol's rarely used fields: to set them (made when first set), and
 * to read them (the defaults when none was set). */
SymbolExtra &EditExtra(Assembler *p_asm, Symbol *p_sym);
const SymbolExtra &ExtraOf(const Assembler *p_asm, const Symbol &s_sym);
/* The name of the next instance of numeric label N ("N:" defines it) and of
 * the current one (what "Nb" names); "" when N has no definition yet. */
std::string_view LocalLabelName(Assembler *p_asm, uint64_t u_number, bool b_forward);
void DefineLocalLabel(Assembler *p_asm, uint64_t u_number, const Place &s_place);
/* A name made by the assembler, kept for the life of the assembly. */
std::string_view KeepText(Assembler *p_asm, std::string str_text);

/* ---- Expressions (asm_expr.cpp) ------------------------------------------------------- */

int32_t NewExpr(Assembler *p_asm, uint8_t b_op, int32_t i_a, int32_t i_b, int64_t i_value);
inline int32_t NumberExpr(Assembler *p_asm, int64_t i_value) {
    return NewExpr(p_asm, X_NUM, -1, -1, i_value);
}
/* Parses an expression at the cursor; -1 after an error (reported). */
int32_t ParseExpr(Assembler *p_asm, Cursor *p_cur);
/* The expression nodes made from a mark on are garbage once their value was
 * a number written out, unless a symbol was named since (a name may still
 * be needed by the layout or the object): ReleaseExprs drops them then, so
 * the nodes kept grow with the values that wait, not with every number. */
struct ExprMark {
    size_t i_exprs;
    uint64_t u_symbol_refs;
};
inline ExprMark MarkExprs(const Assembler *p_asm) {
    return {p_asm->exprs.size(), p_asm->u_symbol_refs};
}
inline void ReleaseExprs(Assembler *p_asm, const ExprMark &s_mark) {
    if (p_asm->u_symbol_refs == s_mark.u_symbol_refs)
        p_asm->exprs.resize(s_mark.i_exprs);
}
/* The same inside an instruction's operand: register names are X_REG
 * leaves, "dword" and the other size words are their byte counts, the
 * expression stops before "[", and "offset" marks it (*pb_offset). */
int32_t ParseOperandExpr(Assembler *p_asm, Cursor *p_cur, bool *pb_offset);
/* The symbol named by the i_name characters at i_at, as the operand
 * expression parser reads a name that is no operand word; the cursor
 * after it. -1 after an error (reported). */
int32_t OperandSymbolExpr(Assembler *p_asm, Cursor *p_cur, size_t i_at, size_t i_name);
/* A data item that is a name alone or the difference of two (".LASF12",
 * ".LVL5-.LVL3"), up to ',' or the statement's end: the nodes ParseExpr
 * makes of it, read without its general walk. -2 (the cursor kept) when
 * the item is of another shape, -1 after an error (reported). */
int32_t ParseSymbolItem(Assembler *p_asm, Cursor *p_cur);
/* A number, a character constant or a local label reference at the cursor
 * (no sign); false when none starts here. */
bool ScanNumber(Assembler *p_asm, Cursor *p_cur, int32_t *pi_expr, bool *pb_error);
/* One escape after a backslash (the cursor after it): its byte. */
int ScanEscape(Cursor *p_cur);
/* A symbol at the current place "." */
int32_t DotExpr(Assembler *p_asm);
/* a op b on two numbers (an ExprOp); false for a zero divisor. */
bool Arithmetic(uint8_t b_op, int64_t i_a, int64_t i_b, int64_t *pi_out);
/* What is known of an expression now, while parsing. */
Value EvalNow(Assembler *p_asm, int32_t i_expr);
/* The value once laid out; false after an error (reported at s_place). */
bool EvalFinal(Assembler *p_asm, int32_t i_expr, const Place &s_place, int64_t *pi_value);
/* Whether an expression names a symbol that is not a constant now: a
 * label, an undefined symbol, an equate of either. */
bool IsSymbolPlusConstant(Assembler *p_asm, int32_t i_expr);
/* whether an expression holds an .eqv value that names a symbol */
bool NamesEqvValue(const Assembler *p_asm, int32_t i_expr);
/* A number alone at the cursor, as compilers write most of their data
 * and .loc operands: decimal without a leading zero or 0x with at most 16
 * hex digits, an optional '-' before it, and no operator after it. Its
 * value, and the cursor where the expression parser would leave it (past
 * the blanks after it); false for anything else (the cursor unmoved),
 * which the expression parser reads to the same value. */
bool ScanPlainNumber(Cursor *p_cur, int64_t *pi_value);
/* Parses an absolute expression (known now); false after an error. */
bool ParseAbsolute(Assembler *p_asm, Cursor *p_cur, int64_t *pi_value);

/* ---- Sections and emission (asm_sections.cpp) ---------------------------------------- */

/* The section named s_name in the section group s_group ("" none), created
 * with the default flags and type of its name when new. A name in two
 * groups, or in a group and in none, is two sections, as GNU as keeps them. */
uint32_t FindSection(Assembler *p_asm, std::string_view s_name, bool *pb_new, std::string_view s_group = {});
/* Makes (section, subsection) current. */
void SwitchTo(Assembler *p_asm, uint32_t u_section, int64_t i_subsection);
/* The current data fragment, a new one after a variable fragment. */
uint32_t DataFrag(Assembler *p_asm);
/* Appends bytes to the current data fragment; false when the output would
 * pass its limit (reported). */
void EmitBytes(Assembler *p_asm, const uint8_t *pb_bytes, size_t i_count);
void EmitFill(Assembler *p_asm, uint8_t b_fill, uint64_t u_count);
/* A value of u_size bytes: its bytes now when it is known, else zeros and a
 * fixup. */
bool EmitValue(Assembler *p_asm, int32_t i_expr, unsigned u_size, const Place &s_place,
               const char *pstr_what);
/* Appends a fragment of a variable size; a new data fragment follows it. */
uint32_t AddVariableFrag(Assembler *p_asm, const Frag &s_frag);
/* Whether the current section holds code (nops pad it). */
bool InCode(const Assembler *p_asm);
/* The current place as a label value. */
Value HereValue(Assembler *p_asm);
/* A nameless label at the current place (no source can name it). */
int32_t HereSymbol(Assembler *p_asm);
/* A nameless symbol, defined later by DefineHere (a label no source can
 * name: the ends of .eh_frame records and line table parts). */
int32_t LaterSymbol(Assembler *p_asm);
void DefineHere(Assembler *p_asm, int32_t i_sym);
/* The expressions SYM and A - B of symbol indexes. */
int32_t SymbolExpr(Assembler *p_asm, int32_t i_sym);
int32_t SymbolDifference(Assembler *p_asm, int32_t i_a, int32_t i_b);
/* Defines a label at the current place. */
void DefineLabel(Assembler *p_asm, std::string_view s_name, const Place &s_place);
/* Notes the bytes a statement produced, for the listing. */
void ListStatement(Assembler *p_asm, const Place &s_place, std::string_view s_line, uint32_t u_frag,
                   uint32_t u_offset, uint32_t u_length);

/* Range of a field of u_size bytes that is neither signed nor pc-relative
 * (data, an unsigned immediate): GNU as takes any value whose magnitude
 * fits the field, -255 to 255 in a byte, and keeps its low bytes. */
bool FitsField(int64_t i_value, unsigned u_size);
/* The bytes of a LEB128 of a value, signed or not, and the value written
 * in u_size bytes (padded with continuation bytes when longer than it
 * needs). */
unsigned LebSize(int64_t i_value, bool b_signed);
void StoreLeb(uint8_t *pb_at, int64_t i_value, bool b_signed, unsigned u_size);
/* A LEB128 in its fewest bytes appended to a table being built (.eh_frame
 * instructions, the line table). */
void AppendLeb(std::string *p_out, int64_t i_value, bool b_signed);
inline void AppendUleb(std::string *p_out, uint64_t u_value) {
    AppendLeb(p_out, static_cast<int64_t>(u_value), false);
}
inline void AppendSleb(std::string *p_out, int64_t i_value) {
    AppendLeb(p_out, i_value, true);
}
void StoreLittle(uint8_t *pb_at, uint64_t u_value, unsigned u_size);

/* ---- Instructions (asm_instructions.cpp) ------------------------------------------------ */

/* An operand as parsed: the encoder's operand and, for a value that waits
 * for the layout, its expression. */
struct AsmOperand {
    Qel64_Intel64_Operand s_op;
    int32_t i_expr = -1; /* the immediate, target or displacement still unknown */
    size_t i_column = 0; /* 1-based */
    uint32_t u_scale_column = 0;
};

/* Where an emitted instruction went: a data fragment's bytes, or a branch
 * fragment (u_length UINT32_MAX). */
struct EmitResult {
    uint32_t u_frag = 0;
    uint32_t u_begin = 0;
    uint32_t u_length = 0;
    uint8_t b_bytes[QEL64_ENC_MAX_BYTES];
};

/* Encodes an instruction of chain head i_head into the current section:
 * fixups for its unknown fields, a branch fragment for a jump that can be
 * short or long. s_line places the messages (each operand's i_column). */
int EmitInstruction(Assembler *p_asm, int i_head, int i_prefixes, AsmOperand *p_ops, int i_operands,
                    const Place &s_line, Qel64_Intel64_EncodeError *p_error, EmitResult *p_result);

/* ---- Statements (asm_parse.cpp, asm_directives.cpp, asm_instructions.cpp) ----------- */

/* Assembles every line of a source file (already read) into the sections. */
void AssembleFile(Assembler *p_asm, uint32_t u_file);
/* A ',' at the cursor, else the error "',' expected". */
bool ExpectComma(Assembler *p_asm, Cursor *p_cur);
/* The end of the statement at the cursor, else the error "junk at the end
 * of the statement" (the line table's and .cfi_* directives' wording). */
bool EndOfStatement(Assembler *p_asm, Cursor *p_cur);
/* A directive statement (the name at the cursor starts with '.'); false
 * when no directive has the name. */
bool Directive(Assembler *p_asm, Cursor *p_cur, std::string_view s_name, size_t i_name_at);
/* An instruction statement at the cursor. */
void Instruction(Assembler *p_asm, Cursor *p_cur);
/* Whether the name is a macro, and its expansion when it is. */
bool MacroCall(Assembler *p_asm, Cursor *p_cur, std::string_view s_name, size_t i_name_at);

/* ---- Layout and output (asm_layout.cpp, asm_flat.cpp) ------------------------------- */

/* Every stage on a source: text -> sections -> layout -> the flat image
 * (malloc'ed into *ppb_output) and the listing. The number of errors, -1
 * when memory ran out, -2 when the listing could not be written. */
long AssembleSource(Assembler *p_asm, const char *pstr_text, size_t i_length, const char *pstr_filename,
                    FILE *fp_listing, uint8_t **ppb_output, size_t *pi_output);
/* The layout's image: its size, and its bytes into pb_image (that many,
 * zeroed); false after an error. */
uint64_t ImageSize(const Assembler *p_asm);
bool WriteImage(Assembler *p_asm, uint8_t *pb_image);
/* One section's bytes at its fragments' offsets into pb_out (its size). */
bool WriteSectionBytes(Assembler *p_asm, uint32_t u_section, uint8_t *pb_out);
/* Objects (asm_elf.cpp): the branches that a relocation fills stay long;
 * after the layout, the fixups become values or relocations; the file. */
void PrepareBranches(Assembler *p_asm);
bool ResolveObjectFixups(Assembler *p_asm);
bool RelocateBranch(Assembler *p_asm, const Frag &s_frag, uint8_t *pb_at);
/* The object file in a block of malloc's that the caller frees. */
bool WriteObject(Assembler *p_asm, uint8_t **ppb_out, size_t *pi_out);
/* .cfi_* (the name with its ".cfi_"): false for a name that is none. */
bool CfiDirective(Assembler *p_asm, Cursor *p_cur, std::string_view s_name);
/* The .eh_frame section of the procedures, as fragments (before layout). */
void WriteEhFrame(Assembler *p_asm);
unsigned CfaAdvanceSize(uint64_t u_delta);
void WriteCfaAdvance(uint8_t *pb_at, uint64_t u_delta);
/* .file N and .loc (asm_dwarf.cpp); a pending .loc's row at the current
 * place (before an instruction); .debug_line from the rows (before
 * layout); the rows' view numbers once the code is laid out. */
void LineFileDirective(Assembler *p_asm, Cursor *p_cur);
void LocDirective(Assembler *p_asm, Cursor *p_cur);
void EmitPendingRow(Assembler *p_asm);
void GenerateLineRow(Assembler *p_asm); /* asm_debugsource.cpp */
inline void LineBeforeInstruction(Assembler *p_asm) {
    if (p_asm->s_lines.b_pending)
        EmitPendingRow(p_asm);
    else if (p_asm->s_lines.b_generate)
        GenerateLineRow(p_asm);
}
void WriteDebugLine(Assembler *p_asm);
/* The source's own debug information (asm_debugsource.cpp): a row before
 * each instruction, rows dropped at a .file N (the source describes
 * itself), and .debug_info, .debug_abbrev, .debug_aranges, .debug_str and
 * the ranges of a compile unit for the code the rows cover. */
void DropGeneratedLines(Assembler *p_asm);
void WriteGeneratedDebugInfo(Assembler *p_asm, unsigned u_version);
/* A "# LINE "FILE" FLAGS" line of file u_file at line u_at: noted, true;
 * false when the text is no line marker (a comment). */
bool NoteLineMarker(Assembler *p_asm, uint32_t u_file, uint32_t u_at, std::string_view s_text);
/* The line and file name that the markers give physical line u_line of
 * file u_file (the file's own name and the line itself without markers). */
uint32_t LogicalLine(const Assembler *p_asm, uint32_t u_file, uint32_t u_line, std::string_view *ps_name);
/* The current directory as GNU as names it: $PWD when it is ".". */
std::string WorkingDirectory();
/* Code that line rows describe: an allocated, executable section. */
inline bool IsCodeSection(const Section &s_section) {
    return (s_section.u_flags & (SECF_ALLOC | SECF_EXEC)) == (SECF_ALLOC | SECF_EXEC);
}
/* .file N's file table entry: "DIR" "NAME" (b_dir) or "NAME". */
void AddLineFile(Assembler *p_asm, const Place &s_place, uint32_t u_number, bool b_dir,
                 const std::string &str_first, const std::string &str_second, const LineFile &s_digest);
/* A constant fill in code (.skip, .space, .zero, .fill) from s_before to
 * the current place. */
void NoteFill(Assembler *p_asm, const Value &s_before);
/* Numbers the location views (.LVU symbols) from the addresses laid out so
 * far; b_report on the final numbers: a "view number mismatch" is reported. */
void ResolveViews(Assembler *p_asm, bool b_report);
/* The bytes of a line table advance (nullptr: only their count). */
unsigned LineAdvance(int64_t i_line_delta, uint64_t u_address_delta, uint8_t *pb_out);
constexpr uint64_t k_end_sequence = static_cast<uint64_t>(INT64_MAX);
/* The value of a defined symbol once laid out; false for an undefined one. */
bool SymbolValue(Assembler *p_asm, int32_t i_sym, int64_t *pi_value);

/* Lays every section out and relaxes; false after an error. */
bool LayOut(Assembler *p_asm);
/* The address of a label symbol, after the layout. */
int64_t LabelAddress(const Assembler *p_asm, const Symbol &s_sym);
/* Writes every fixup's value into its bytes; false after an error. */
bool ResolveFixups(Assembler *p_asm);

/* Diagnostics: "FILE:LINE:COL: error: TEXT", then the source line and a
 * caret under the column, and for a macro's line "FILE:LINE: note: ...". */
void Error(Assembler *p_asm, const Place &s_place, const char *pstr_format, ...)
    __attribute__((format(printf, 3, 4)));
void Warning(Assembler *p_asm, const Place &s_place, const char *pstr_format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace qelasm

#endif
