/* asm_elf.cpp - the ELF64 relocatable object: which fields the assembler
 * fills in itself and which it leaves to the linker as relocations, as
 * GNU as decides, then the file (sections, .rela.*, .symtab, .strtab,
 * .shstrtab).
 *
 * A field's value is a symbol plus an addend, less a place. It is written
 * here when the symbol is a local label of the field's own section and the
 * field is measured from a place in that section (a pc-relative field, or
 * a - . with a here); a jump (not a call) to a global, non-weak symbol of
 * its own section is written too, unless -mshared. Otherwise it becomes a
 * relocation: against the symbol for a global, weak, common or undefined
 * one, against the section symbol with the label's offset in the addend for
 * a local label (but a local of an SHF_MERGE section, with a non-zero
 * addend, or one named through a specifier, keeps its own symbol). The
 * addend of a pc-relative field counts the bytes of the instruction after
 * the field: call ext is e8 + R_X86_64_PLT32 ext-4, mov DWORD PTR g[rip], 5
 * is c7 05 + R_X86_64_PC32 g-8 + 05 00 00 00. */
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "asm_elf_format.h"
#include "asm_impl.h"

namespace qelasm {

namespace {

/* What an expression is, for an object: a number, a global (or undefined)
 * symbol plus an addend, or a local label: a section plus an offset; less,
 * possibly, a label of the field's section (a - .). */
struct RelValue {
    int64_t i_addend = 0;
    int32_t i_sym = -1;     /* a global, weak, common or undefined symbol */
    int32_t i_section = -1; /* a local label's section (the addend holds its offset) */
    int32_t i_local = -1;   /* that label's symbol */
    int64_t i_local_offset = 0;
    int32_t i_minus_section = -1;
    int64_t i_minus_offset = 0;
    uint8_t b_specifier = RS_NONE;
    bool b_ok = true;

    bool IsNumber() const { return i_sym < 0 && i_section < 0; }
};

bool is_global(const Symbol &s_sym) {
    return s_sym.b_binding != elf::STB_LOCAL || s_sym.b_common;
}

int64_t label_offset(const Assembler *p_asm, const Symbol &s_sym) {
    const Frag &s_frag = p_asm->frags[s_sym.u_frag];
    return static_cast<int64_t>(s_frag.u_address) + s_sym.i_value;
}

RelValue failed() {
    RelValue s_value;
    s_value.b_ok = false;
    return s_value;
}

RelValue rel_value(Assembler *p_asm, int32_t i_expr, int i_depth);

/* A section's name stands for its start where no symbol of that name is
 * defined or declared (.quad .text); -1 when the symbol is no section. */
int32_t section_named_by(const Assembler *p_asm, const Symbol &s_sym) {
    if (s_sym.b_kind != SYM_UNDEFINED || s_sym.b_binding != elf::STB_LOCAL || s_sym.b_common)
        return -1;
    auto it = p_asm->section_index.find(std::string(s_sym.s_name));
    return it == p_asm->section_index.end() ? -1 : static_cast<int32_t>(it->second);
}

RelValue symbol_value(Assembler *p_asm, const Expr &s_expr, int i_depth) {
    int32_t i_sym = static_cast<int32_t>(s_expr.i_value);
    /* "alias = label" with alias global: a reference names alias itself */
    int32_t i_copy_of = p_asm->symbols[static_cast<size_t>(i_sym)].i_copy_of;
    if (i_copy_of >= 0 && is_global(p_asm->symbols[static_cast<size_t>(i_copy_of)]))
        i_sym = i_copy_of;
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    RelValue s_value;
    s_value.b_specifier = s_expr.b_specifier;
    int32_t i_named = section_named_by(p_asm, s_sym);
    if (i_named >= 0 && s_expr.b_specifier == RS_NONE) {
        s_value.i_section = i_named;
        return s_value;
    }
    if (s_expr.b_specifier != RS_NONE || is_global(s_sym) || s_sym.b_kind == SYM_UNDEFINED) {
        if (s_expr.b_specifier != RS_NONE && !is_global(s_sym) &&
            (s_sym.b_kind == SYM_LABEL || s_sym.b_kind == SYM_EQUATE)) {
            /* a specifier names the symbol itself, a local one too */
            s_sym.b_kept = 1;
        }
        s_value.i_sym = i_sym;
        return s_value;
    }
    switch (s_sym.b_kind) {
    case SYM_LABEL:
        s_value.i_section = static_cast<int32_t>(p_asm->frags[s_sym.u_frag].u_section);
        s_value.i_addend = label_offset(p_asm, s_sym);
        s_value.i_local = i_sym;
        s_value.i_local_offset = s_value.i_addend;
        return s_value;
    case SYM_CONSTANT:
        s_value.i_addend = s_sym.i_value;
        return s_value;
    default: {
        if (s_sym.b_busy || i_depth > 1000)
            return failed();
        s_sym.b_busy = 1;
        RelValue s_inner = rel_value(p_asm, s_sym.i_expr, i_depth + 1);
        p_asm->symbols[static_cast<size_t>(i_sym)].b_busy = 0;
        if (s_inner.b_ok && s_inner.i_section >= 0 && s_inner.i_sym < 0 && s_inner.i_minus_section < 0 &&
            s_expr.b_specifier == RS_NONE) {
            /* an equate of a place (.set .LC0, .LC2+2) is that place's own
               symbol, which a reference into a merged section keeps */
            s_inner.i_local = i_sym;
            s_inner.i_local_offset = s_inner.i_addend;
        }
        return s_inner;
    }
    }
}

/* A defined global label as its section and offset. A difference of two
 * labels of one section is a number whatever their binding (.L1 - f, with
 * f global or weak, as GNU as resolves it); false when the value is no such
 * label. */
bool global_label_place(const Assembler *p_asm, RelValue *p_value) {
    const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(p_value->i_sym)];
    if (p_value->b_specifier != RS_NONE || s_sym.b_kind != SYM_LABEL || s_sym.b_common)
        return false;
    p_value->i_sym = -1;
    p_value->i_section = static_cast<int32_t>(p_asm->frags[s_sym.u_frag].u_section);
    p_value->i_addend = static_cast<int64_t>(static_cast<uint64_t>(p_value->i_addend) +
                                             static_cast<uint64_t>(label_offset(p_asm, s_sym)));
    return true;
}

/* a - b of two labels of one section, one of them or both global: both as
 * places, so that the difference is the number GNU as makes of it */
void same_section_labels(const Assembler *p_asm, RelValue *p_a, RelValue *p_b) {
    if (p_b->i_sym < 0 && p_a->i_sym < 0)
        return;
    RelValue s_a = *p_a, s_b = *p_b;
    if ((s_a.i_sym >= 0 && !global_label_place(p_asm, &s_a)) ||
        (s_b.i_sym >= 0 && !global_label_place(p_asm, &s_b)))
        return;
    if (s_a.i_section < 0 || s_a.i_section != s_b.i_section || s_a.i_minus_section >= 0 ||
        s_b.i_minus_section >= 0)
        return;
    *p_a = s_a;
    *p_b = s_b;
}

RelValue rel_value(Assembler *p_asm, int32_t i_expr, int i_depth) {
    const Expr s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    if (s_expr.b_op == X_NUM) {
        RelValue s_value;
        s_value.i_addend = s_expr.i_value;
        return s_value;
    }
    if (s_expr.b_op == X_SYM)
        return symbol_value(p_asm, s_expr, i_depth);
    if (s_expr.b_op == X_REG)
        return failed();
    RelValue s_a = rel_value(p_asm, s_expr.i_a, i_depth);
    if (!s_a.b_ok)
        return s_a;
    if (s_expr.b_op == X_NEG || s_expr.b_op == X_NOT || s_expr.b_op == X_LNOT) {
        if (!s_a.IsNumber() || s_a.i_minus_section >= 0)
            return failed();
        int64_t i_a = s_a.i_addend;
        s_a.i_addend = s_expr.b_op == X_NEG   ? static_cast<int64_t>(0 - static_cast<uint64_t>(i_a))
                       : s_expr.b_op == X_NOT ? ~i_a
                                              : (i_a == 0 ? 1 : 0);
        return s_a;
    }
    RelValue s_b = rel_value(p_asm, s_expr.i_b, i_depth);
    if (!s_b.b_ok)
        return s_b;
    auto add = [](int64_t i_x, int64_t i_y) {
        return static_cast<int64_t>(static_cast<uint64_t>(i_x) + static_cast<uint64_t>(i_y));
    };
    if (s_expr.b_op == X_ADD) {
        if (s_b.IsNumber() && s_b.i_minus_section < 0) {
            s_a.i_addend = add(s_a.i_addend, s_b.i_addend);
            return s_a;
        }
        if (s_a.IsNumber() && s_a.i_minus_section < 0) {
            s_b.i_addend = add(s_a.i_addend, s_b.i_addend);
            return s_b;
        }
        return failed();
    }
    if (s_expr.b_op == X_SUB) {
        same_section_labels(p_asm, &s_a, &s_b);
        if (s_b.IsNumber() && s_b.i_minus_section < 0) {
            s_a.i_addend = add(s_a.i_addend, -s_b.i_addend);
            return s_a;
        }
        if (s_b.i_section >= 0 && s_b.i_minus_section < 0 && s_a.i_minus_section < 0) {
            if (s_a.i_section == s_b.i_section && s_a.i_sym < 0) {
                RelValue s_number;
                s_number.i_addend = add(s_a.i_addend, -s_b.i_addend);
                return s_number;
            }
            s_a.i_minus_section = s_b.i_section;
            s_a.i_minus_offset = s_b.i_addend;
            return s_a;
        }
        return failed();
    }
    if (!s_a.IsNumber() || !s_b.IsNumber() || s_a.i_minus_section >= 0 || s_b.i_minus_section >= 0)
        return failed();
    int64_t i_out = 0;
    if (!Arithmetic(s_expr.b_op, s_a.i_addend, s_b.i_addend, &i_out))
        return failed();
    RelValue s_number;
    s_number.i_addend = i_out;
    return s_number;
}

/* ---- Symbols set to symbols (.set alias, f) ---------------------------------------- */

/* The symbol an expression names, plus a number (f, f+1, f-2), followed
 * through a use's copy to the symbol itself; -1 for any other expression. */
int32_t named_symbol(const Assembler *p_asm, int32_t i_expr, int64_t *pi_offset) {
    if (i_expr < 0)
        return -1;
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    if (s_expr.b_op == X_SYM && s_expr.b_specifier == RS_NONE) {
        int32_t i_sym = static_cast<int32_t>(s_expr.i_value);
        const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
        return s_sym.i_copy_of >= 0 ? s_sym.i_copy_of : i_sym;
    }
    if (s_expr.b_op != X_ADD && s_expr.b_op != X_SUB)
        return -1;
    const Expr &s_b = p_asm->exprs[static_cast<size_t>(s_expr.i_b)];
    const Expr &s_a = p_asm->exprs[static_cast<size_t>(s_expr.i_a)];
    if (s_b.b_op == X_NUM) {
        *pi_offset += s_expr.b_op == X_ADD ? s_b.i_value : -s_b.i_value;
        return named_symbol(p_asm, s_expr.i_a, pi_offset);
    }
    if (s_expr.b_op == X_ADD && s_a.b_op == X_NUM) {
        *pi_offset += s_a.i_value;
        return named_symbol(p_asm, s_expr.i_b, pi_offset);
    }
    return -1;
}

/* The symbol a .set made this one an alias of, -1 when none. */
int32_t alias_target(const Assembler *p_asm, const Symbol &s_sym, int64_t *pi_offset) {
    *pi_offset = 0;
    const int32_t i_set_expr = ExtraOf(p_asm, s_sym).i_set_expr;
    if (s_sym.b_kind == SYM_LABEL && i_set_expr >= 0)
        return named_symbol(p_asm, i_set_expr, pi_offset);
    if (s_sym.b_kind == SYM_EQUATE)
        return named_symbol(p_asm, s_sym.i_expr, pi_offset);
    return -1;
}

/* A forward .set (x = f before f is defined): the section and offset of the
 * label it comes to, through chains of such symbols; false otherwise. */
bool equate_place(const Assembler *p_asm, const Symbol &s_sym, int i_depth, uint32_t *pu_section,
                  int64_t *pi_offset) {
    int64_t i_offset = 0;
    int32_t i_target = alias_target(p_asm, s_sym, &i_offset);
    if (i_target < 0 || i_depth > 100)
        return false;
    const Symbol &s_target = p_asm->symbols[static_cast<size_t>(i_target)];
    if (s_target.b_kind == SYM_LABEL) {
        *pu_section = p_asm->frags[s_target.u_frag].u_section;
        *pi_offset = label_offset(p_asm, s_target) + i_offset;
        return true;
    }
    if (!equate_place(p_asm, s_target, i_depth + 1, pu_section, pi_offset))
        return false;
    *pi_offset += i_offset;
    return true;
}

/* The symbol that lends an alias its type and size: the one a .set names
 * (at an offset only when it was defined before the .set, as GNU as). */
int32_t lending_symbol(const Assembler *p_asm, const Symbol &s_sym) {
    int64_t i_offset = 0;
    int32_t i_target = alias_target(p_asm, s_sym, &i_offset);
    return s_sym.b_kind == SYM_EQUATE && i_offset != 0 ? -1 : i_target;
}

/* GNU as gives an alias the type and the size of the symbol it is set to,
 * unless a .type or .size gives its own. */
uint8_t alias_type(const Assembler *p_asm, const Symbol &s_sym, int i_depth) {
    int32_t i_target = lending_symbol(p_asm, s_sym);
    if (s_sym.b_type_given || i_target < 0 || i_depth > 100)
        return s_sym.b_type;
    return alias_type(p_asm, p_asm->symbols[static_cast<size_t>(i_target)], i_depth + 1);
}

int32_t alias_size_expr(const Assembler *p_asm, const Symbol &s_sym, int i_depth) {
    int32_t i_target = lending_symbol(p_asm, s_sym);
    const int32_t i_size_expr = ExtraOf(p_asm, s_sym).i_size_expr;
    if (i_size_expr >= 0 || i_target < 0 || i_depth > 100)
        return i_size_expr;
    return alias_size_expr(p_asm, p_asm->symbols[static_cast<size_t>(i_target)], i_depth + 1);
}

/* ---- Relocation types ------------------------------------------------------------ */

/* The GOT-relative load of a GOTPCREL field, as GNU as relaxes it: call
 * and jmp through memory (ff /2, ff /4) and mov, test and the binary
 * operators (8b 85 03 0b 13 1b 23 2b 33 3b) get GOTPCRELX, REX_GOTPCRELX with
 * a REX byte, anything else plain GOTPCREL. The field is the displacement
 * after ModRM (rip-relative: no SIB), so the opcode stands two bytes before
 * it and a REX byte three. */
uint32_t gotpcrel_type(const Assembler *p_asm, const uint8_t *pb_field, unsigned u_field_at) {
    if (!p_asm->b_relax_relocations || u_field_at < 2)
        return elf::R_X86_64_GOTPCREL;
    uint8_t b_modrm = pb_field[-1], b_opcode = pb_field[-2];
    uint8_t b_reg = static_cast<uint8_t>((b_modrm >> 3) & 7);
    bool b_rex = u_field_at >= 3 && (pb_field[-3] & 0xf0) == 0x40;
    if (b_opcode == 0xff && (b_reg == 2 || b_reg == 4) && !b_rex)
        return elf::R_X86_64_GOTPCRELX;
    static const uint8_t b_relaxable[] = {0x8b, 0x85, 0x03, 0x0b, 0x13, 0x1b, 0x23, 0x2b, 0x33, 0x3b};
    for (uint8_t b : b_relaxable)
        if (b == b_opcode)
            return b_rex ? elf::R_X86_64_REX_GOTPCRELX : elf::R_X86_64_GOTPCRELX;
    return elf::R_X86_64_GOTPCREL;
}

struct FieldKind {
    unsigned u_size;
    bool b_pcrel;
    bool b_signed;
    bool b_branch;
};

/* The relocation type of a field, 0 when none fits. */
uint32_t reloc_type(const Assembler *p_asm, const FieldKind &s_kind, const RelValue &s_value,
                    const uint8_t *pb_field, unsigned u_field_at) {
    switch (s_value.b_specifier) {
    case RS_PLT:
        return s_kind.b_pcrel && s_kind.u_size == 4 ? elf::R_X86_64_PLT32 : 0;
    case RS_GOTPCREL:
        return s_kind.b_pcrel && s_kind.u_size == 4 ? gotpcrel_type(p_asm, pb_field, u_field_at) : 0;
    case RS_GOTTPOFF:
        return s_kind.b_pcrel && s_kind.u_size == 4 ? elf::R_X86_64_GOTTPOFF : 0;
    case RS_TLSGD:
        return s_kind.b_pcrel && s_kind.u_size == 4 ? elf::R_X86_64_TLSGD : 0;
    case RS_TLSLD:
        return s_kind.b_pcrel && s_kind.u_size == 4 ? elf::R_X86_64_TLSLD : 0;
    case RS_TPOFF:
        return s_kind.b_pcrel       ? 0
               : s_kind.u_size == 4 ? elf::R_X86_64_TPOFF32
               : s_kind.u_size == 8 ? elf::R_X86_64_TPOFF64
                                    : 0;
    case RS_DTPOFF:
        return s_kind.b_pcrel       ? 0
               : s_kind.u_size == 4 ? elf::R_X86_64_DTPOFF32
               : s_kind.u_size == 8 ? elf::R_X86_64_DTPOFF64
                                    : 0;
    case RS_GOTOFF:
        return !s_kind.b_pcrel && s_kind.u_size == 8 ? elf::R_X86_64_GOTOFF64 : 0;
    case RS_GOT:
        return s_kind.b_pcrel       ? 0
               : s_kind.u_size == 4 ? elf::R_X86_64_GOT32
               : s_kind.u_size == 8 ? elf::R_X86_64_GOT64
                                    : 0;
    case RS_GOTPLT:
        return !s_kind.b_pcrel && s_kind.u_size == 8 ? elf::R_X86_64_GOTPLT64 : 0;
    case RS_PLTOFF:
        return !s_kind.b_pcrel && s_kind.u_size == 8 ? elf::R_X86_64_PLTOFF64 : 0;
    default:
        break;
    }
    /* the GOT's address from here: movabs r11, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_-.L2
       is R_X86_64_GOTPC64 _GLOBAL_OFFSET_TABLE_+2 */
    if (s_kind.b_pcrel && s_value.i_sym >= 0 &&
        p_asm->symbols[static_cast<size_t>(s_value.i_sym)].s_name == "_GLOBAL_OFFSET_TABLE_") {
        if (s_kind.u_size == 4)
            return elf::R_X86_64_GOTPC32;
        if (s_kind.u_size == 8)
            return elf::R_X86_64_GOTPC64;
    }
    if (s_kind.b_pcrel) {
        switch (s_kind.u_size) {
        case 4:
            return s_kind.b_branch && s_value.i_sym >= 0 ? elf::R_X86_64_PLT32 : elf::R_X86_64_PC32;
        case 8:
            return elf::R_X86_64_PC64;
        case 2:
            return elf::R_X86_64_PC16;
        case 1:
            return elf::R_X86_64_PC8;
        default:
            return 0;
        }
    }
    switch (s_kind.u_size) {
    case 8:
        return elf::R_X86_64_64;
    case 4:
        return s_kind.b_signed ? elf::R_X86_64_32S : elf::R_X86_64_32;
    case 2:
        return elf::R_X86_64_16;
    case 1:
        return elf::R_X86_64_8;
    default:
        return 0;
    }
}

bool is_tls_spec(uint8_t b_specifier) {
    return b_specifier == RS_TPOFF || b_specifier == RS_DTPOFF || b_specifier == RS_GOTTPOFF ||
           b_specifier == RS_TLSGD || b_specifier == RS_TLSLD;
}

/* A relocation for a field, or the field's value when it needs none.
 * pb_field points at the field in its section's bytes; u_field is its
 * offset in the section, u_to_end the bytes from it to the instruction's
 * end (pc-relative fields). */
bool relocate(Assembler *p_asm, uint32_t u_section, const FieldKind &s_kind, RelValue s_value,
              uint8_t *pb_field, uint64_t u_field, unsigned u_to_end, unsigned u_field_at,
              const Place &s_place, const char *pstr_what) {
    bool b_pcrel = s_kind.b_pcrel;
    int64_t i_place = 0; /* the place the value is measured from, for a pc-relative field */
    if (b_pcrel)
        i_place = static_cast<int64_t>(u_field + u_to_end);
    if (s_value.i_minus_section >= 0) {
        if (b_pcrel || static_cast<uint32_t>(s_value.i_minus_section) != u_section) {
            Error(p_asm, s_place, "can't resolve a difference of symbols in different sections here (%s)",
                  pstr_what);
            return false;
        }
        b_pcrel = true;
        i_place = s_value.i_minus_offset;
    }
    /* The GOT's address as a number is its distance from the instruction:
       add rbx, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_ is R_X86_64_GOTPC32
       _GLOBAL_OFFSET_TABLE_+3, .quad _GLOBAL_OFFSET_TABLE_ R_X86_64_GOTPC64
       _GLOBAL_OFFSET_TABLE_+0 (GNU as). */
    if (!b_pcrel && s_value.i_minus_section < 0 && s_value.b_specifier == RS_NONE && s_value.i_sym >= 0 &&
        (s_kind.u_size == 4 || s_kind.u_size == 8) &&
        p_asm->symbols[static_cast<size_t>(s_value.i_sym)].s_name == "_GLOBAL_OFFSET_TABLE_") {
        b_pcrel = true;
        i_place = static_cast<int64_t>(u_field) - static_cast<int64_t>(u_field_at);
    }
    if (is_tls_spec(s_value.b_specifier) && s_value.i_sym >= 0)
        p_asm->symbols[static_cast<size_t>(s_value.i_sym)].b_tls = 1;
    if (s_value.b_specifier != RS_NONE && s_value.b_specifier != RS_PLT)
        p_asm->b_got_used = true;
    /* written here: a number, or a local label of this section measured
       from a place in it */
    bool b_here = s_value.IsNumber() && s_value.i_minus_section < 0 && !b_pcrel;
    if (b_pcrel && s_value.i_section >= 0 && static_cast<uint32_t>(s_value.i_section) == u_section &&
        s_value.b_specifier == RS_NONE)
        b_here = true;
    if (b_here) {
        int64_t i_value = b_pcrel ? s_value.i_addend - i_place : s_value.i_addend;
        bool b_fits = s_kind.u_size >= 8;
        if (!b_fits) {
            int64_t i_limit = static_cast<int64_t>(1) << (8 * s_kind.u_size - 1);
            b_fits = s_kind.b_signed || b_pcrel ? (i_value >= -i_limit && i_value < i_limit)
                                                : FitsField(i_value, s_kind.u_size);
        }
        if (!b_fits) {
            if (b_pcrel && s_kind.b_branch)
                Error(p_asm, s_place, "branch target out of range for %s", pstr_what);
            else
                Error(p_asm, s_place, "value %" PRId64 " does not fit the %u-byte field of %s", i_value,
                      s_kind.u_size, pstr_what);
            return false;
        }
        StoreLittle(pb_field, static_cast<uint64_t>(i_value), s_kind.u_size);
        return true;
    }
    if (s_value.IsNumber() && b_pcrel) {
        Error(p_asm, s_place, "a pc-relative field to an absolute address cannot be relocated (%s)",
              pstr_what);
        return false;
    }
    FieldKind s_as = s_kind;
    s_as.b_pcrel = b_pcrel;
    uint32_t u_type = reloc_type(p_asm, s_as, s_value, pb_field, u_field_at);
    if (u_type == 0) {
        Error(p_asm, s_place, "no relocation of %u bytes fits this value (%s)", s_kind.u_size, pstr_what);
        return false;
    }
    Reloc s_reloc;
    s_reloc.u_offset = u_field;
    s_reloc.u_type = u_type;
    s_reloc.i_sym = s_value.i_sym;
    s_reloc.u_target = s_value.i_section >= 0 ? static_cast<uint32_t>(s_value.i_section) : 0;
    s_reloc.i_addend =
        b_pcrel ? s_value.i_addend - (i_place - static_cast<int64_t>(u_field)) : s_value.i_addend;
    if (s_value.i_sym < 0 && s_value.i_local >= 0) {
        const Section &s_target = p_asm->sections[static_cast<size_t>(s_value.i_section)];
        int64_t i_from_symbol = s_reloc.i_addend - s_value.i_local_offset;
        if ((s_target.u_flags & SECF_MERGE) != 0 && (i_from_symbol != 0 || b_pcrel)) {
            /* a merged section's contents may move: the reference keeps its
               symbol when it points away from it, and always when it is
               pc-relative (GNU as: lea rax, .LC1[rip+4] is .LC1+0) */
            s_reloc.i_sym = s_value.i_local;
            s_reloc.i_addend = i_from_symbol;
            p_asm->symbols[static_cast<size_t>(s_value.i_local)].b_kept = 1;
        }
    }
    StoreLittle(pb_field, 0, s_kind.u_size);
    p_asm->sections[u_section].s_relocs.push_back(s_reloc);
    return true;
}

/* Whether a branch's target is written here (and the branch relaxes). */
bool branch_resolved(Assembler *p_asm, const Frag &s_frag, const Branch &s_branch) {
    p_asm->b_quiet = true;
    RelValue s_value = rel_value(p_asm, s_branch.i_expr, 0);
    p_asm->b_quiet = false;
    if (!s_value.b_ok || s_value.b_specifier != RS_NONE || s_value.i_minus_section >= 0)
        return false;
    if (s_value.i_section >= 0)
        return static_cast<uint32_t>(s_value.i_section) == s_frag.u_section;
    if (s_value.i_sym < 0)
        return true; /* a number: an absolute target, checked when written */
    const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_value.i_sym)];
    /* under -mshared a global of default visibility may be preempted; an
       ifunc always goes through the PLT */
    bool b_preemptible = p_asm->b_shared && s_sym.b_visibility == elf::STV_DEFAULT;
    return !b_preemptible && s_sym.b_type != elf::STT_GNU_IFUNC && s_sym.b_kind == SYM_LABEL &&
           s_sym.b_binding == elf::STB_GLOBAL && !s_sym.b_common &&
           p_asm->frags[s_sym.u_frag].u_section == s_frag.u_section;
}

/* How an expression stands to the sections, for a value an object cannot
 * relocate (a .uleb128, a .space count): each section's labels counted
 * with their signs (a - b: +1 for a's, -1 for b's); the value is a number
 * when every count is 0. */
struct Terms {
    /* the sections met and their counts: an expression names few, so a
       list, not a count for each of the object's sections */
    std::vector<std::pair<uint32_t, int>> v_counts;
    const Symbol *p_undefined = nullptr; /* an undefined symbol met */
    bool b_other = false;                /* a label under an operator other than + and - */

    int &Count(uint32_t u_section) {
        for (auto &s_count : v_counts)
            if (s_count.first == u_section)
                return s_count.second;
        v_counts.emplace_back(u_section, 0);
        return v_counts.back().second;
    }
    bool AllZero() const {
        for (const auto &s_count : v_counts)
            if (s_count.second != 0)
                return false;
        return true;
    }
};

void count_terms(const Assembler *p_asm, int32_t i_expr, int i_sign, int i_depth, Terms *p_terms) {
    if (i_expr < 0 || i_depth > 1000)
        return;
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    switch (s_expr.b_op) {
    case X_NUM:
        return;
    case X_SYM: {
        const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_expr.i_value)];
        if (s_sym.b_kind == SYM_LABEL) {
            p_terms->Count(p_asm->frags[s_sym.u_frag].u_section) += i_sign;
        } else if (s_sym.b_kind == SYM_EQUATE) {
            count_terms(p_asm, s_sym.i_expr, i_sign, i_depth + 1, p_terms);
        } else if (s_sym.b_kind == SYM_UNDEFINED) {
            int32_t i_section = section_named_by(p_asm, s_sym);
            if (i_section >= 0)
                p_terms->Count(static_cast<uint32_t>(i_section)) += i_sign;
            else if (p_terms->p_undefined == nullptr)
                p_terms->p_undefined = &s_sym;
        }
        return;
    }
    case X_ADD:
    case X_SUB:
        count_terms(p_asm, s_expr.i_a, i_sign, i_depth + 1, p_terms);
        count_terms(p_asm, s_expr.i_b, s_expr.b_op == X_SUB ? -i_sign : i_sign, i_depth + 1, p_terms);
        return;
    case X_NEG:
        count_terms(p_asm, s_expr.i_a, -i_sign, i_depth + 1, p_terms);
        return;
    default: {
        /* the operands of any other operator must be numbers themselves */
        Terms s_inner;
        count_terms(p_asm, s_expr.i_a, 1, i_depth + 1, &s_inner);
        if (s_expr.i_b >= 0)
            count_terms(p_asm, s_expr.i_b, 1, i_depth + 1, &s_inner);
        p_terms->b_other = p_terms->b_other || !s_inner.AllZero() || s_inner.b_other;
        if (p_terms->p_undefined == nullptr)
            p_terms->p_undefined = s_inner.p_undefined;
        return;
    }
    }
}

/* A local symbol named without a specifier, as symbol_value reads it: a
 * label (its section in *pu_section) or a constant; false for any other. */
bool plain_local(const Assembler *p_asm, const Expr &s_expr, bool b_label, uint32_t *pu_section) {
    if (s_expr.b_op != X_SYM || s_expr.b_specifier != RS_NONE)
        return false;
    const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_expr.i_value)];
    if (s_sym.i_copy_of >= 0 || is_global(s_sym))
        return false;
    if (!b_label)
        return s_sym.b_kind == SYM_CONSTANT;
    if (s_sym.b_kind != SYM_LABEL)
        return false;
    *pu_section = p_asm->frags[s_sym.u_frag].u_section;
    return true;
}

/* The shapes of a LEB128's value that are numbers in an object by both
 * checks below, read without either: a local constant (a view number),
 * or a - b, a + N - b, a - N - b of local labels of one section (the
 * compilers' debug information). */
bool plain_number(const Assembler *p_asm, int32_t i_expr) {
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    uint32_t u_a = 0, u_b = 0;
    if (s_expr.b_op == X_SYM)
        return plain_local(p_asm, s_expr, false, &u_a);
    if (s_expr.b_op != X_SUB)
        return false;
    const Expr *p_a = &p_asm->exprs[static_cast<size_t>(s_expr.i_a)];
    if ((p_a->b_op == X_ADD || p_a->b_op == X_SUB) &&
        p_asm->exprs[static_cast<size_t>(p_a->i_b)].b_op == X_NUM)
        p_a = &p_asm->exprs[static_cast<size_t>(p_a->i_a)];
    return plain_local(p_asm, *p_a, true, &u_a) &&
           plain_local(p_asm, p_asm->exprs[static_cast<size_t>(s_expr.i_b)], true, &u_b) && u_a == u_b;
}

/* The terms of one label, plus or minus a number, and nothing else. */
bool one_place(const Terms &s_terms) {
    if (s_terms.b_other || s_terms.p_undefined != nullptr)
        return false;
    int i_ones = 0;
    for (const auto &s_count : s_terms.v_counts) {
        if (s_count.second == 1)
            i_ones++;
        else if (s_count.second != 0)
            return false;
    }
    return i_ones == 1;
}

/* The fragments whose size is a value (.uleb128, .sleb128, .space) need a
 * number, and .org a number or a place in its own section: an undefined
 * symbol or labels of other sections are errors in an object (as in GNU
 * as), where the flat image's addresses would give a number that means
 * nothing. A LEB128 judged here (a plain shape, one label, or reported)
 * is marked in *p_judged: the later check of its value leaves it alone. */
void check_sized_fragments(Assembler *p_asm, std::vector<bool> *p_judged) {
    for (size_t i_frag = 0; i_frag < p_asm->frags.size(); i_frag++) {
        const Frag &s_frag = p_asm->frags[i_frag];
        if (s_frag.b_kind != FR_LEB && s_frag.b_kind != FR_SPACE && s_frag.b_kind != FR_ORG)
            continue;
        if (s_frag.b_kind == FR_LEB && plain_number(p_asm, s_frag.i_expr)) {
            (*p_judged)[i_frag] = true;
            continue;
        }
        Terms s_terms;
        count_terms(p_asm, s_frag.i_expr, 1, 0, &s_terms);
        if (s_frag.b_kind == FR_ORG && s_terms.Count(s_frag.u_section) == 1)
            s_terms.Count(s_frag.u_section) = 0; /* a place in the section */
        bool b_number = !s_terms.b_other && s_terms.p_undefined == nullptr && s_terms.AllZero();
        if (b_number)
            continue;
        if (s_frag.b_kind == FR_LEB && one_place(s_terms)) {
            /* GNU as writes a label's offset in its section, of any section,
               and no relocation: .uleb128 .L1 */
            (*p_judged)[i_frag] = true;
            continue;
        }
        (*p_judged)[i_frag] = true; /* reported here: not again as a LEB128 with no value */
        if (s_frag.b_kind == FR_ORG)
            Error(p_asm, s_frag.s_place, ".org needs a number or a place in its own section");
        else if (s_frag.b_kind == FR_SPACE)
            Error(p_asm, s_frag.s_place, ".space, .skip or .fill specifies a non-absolute value");
        else if (s_terms.p_undefined != nullptr)
            Error(p_asm, s_frag.s_place, "leb128 operand is an undefined symbol: %.*s",
                  static_cast<int>(s_terms.p_undefined->s_name.size()), s_terms.p_undefined->s_name.data());
        else
            Error(p_asm, s_frag.s_place, "leb128 operand is not a number (labels of different sections)");
    }
    /* .size NAME, EXPR: a number too */
    for (const Symbol &s_sym : p_asm->symbols) {
        const SymbolExtra &s_extra = ExtraOf(p_asm, s_sym);
        if (s_extra.i_size_expr < 0)
            continue;
        Terms s_terms;
        count_terms(p_asm, s_extra.i_size_expr, 1, 0, &s_terms);
        bool b_number = !s_terms.b_other && s_terms.p_undefined == nullptr && s_terms.AllZero();
        if (!b_number)
            Error(p_asm, s_extra.s_size_place, ".size expression for %.*s does not evaluate to a constant",
                  static_cast<int>(s_sym.s_name.size()), s_sym.s_name.data());
    }
}

} // namespace

void PrepareBranches(Assembler *p_asm) {
    for (Frag &s_frag : p_asm->frags) {
        if (s_frag.b_kind != FR_BRANCH)
            continue;
        Branch &s_branch = p_asm->branches[s_frag.u_index];
        if (!branch_resolved(p_asm, s_frag, s_branch)) {
            s_branch.b_relocated = 1;
            s_branch.b_is_long = 1;
        }
    }
}

bool ResolveObjectFixups(Assembler *p_asm) {
    long i_errors = p_asm->i_errors;
    std::vector<bool> s_judged(p_asm->frags.size(), false);
    check_sized_fragments(p_asm, &s_judged);
    for (const Fixup &s_fixup : p_asm->fixups) {
        const Frag &s_frag = p_asm->frags[s_fixup.u_frag];
        RelValue s_value = rel_value(p_asm, s_fixup.i_expr, 0);
        if (!s_value.b_ok) {
            Error(p_asm, s_fixup.s_place, "this expression cannot be relocated (%s)", s_fixup.pstr_what);
            continue;
        }
        uint8_t *pb_field = p_asm->parts[s_frag.u_part].s_bytes.data() + s_frag.u_begin + s_fixup.u_offset;
        FieldKind s_kind = {s_fixup.b_size, s_fixup.b_pcrel != 0, s_fixup.b_signed != 0,
                            s_fixup.b_branch != 0};
        relocate(p_asm, s_frag.u_section, s_kind, s_value, pb_field, s_frag.u_address + s_fixup.u_offset,
                 s_fixup.b_to_end, s_fixup.b_field_at, s_fixup.s_place, s_fixup.pstr_what);
    }
    /* no relocation holds a LEB128: its value is a number once laid out
       (a difference of two labels of one section) */
    for (size_t i_frag = 0; i_frag < p_asm->frags.size(); i_frag++) {
        const Frag &s_frag = p_asm->frags[i_frag];
        if (s_frag.b_kind != FR_LEB || s_judged[i_frag])
            continue;
        RelValue s_value = rel_value(p_asm, s_frag.i_expr, 0);
        if (!s_value.b_ok || !s_value.IsNumber() || s_value.i_minus_section >= 0)
            Error(p_asm, s_frag.s_place,
                  "%s needs a value known in the object (a number or a difference of labels in one section)",
                  s_frag.b_fill ? ".sleb128" : ".uleb128");
    }
    return p_asm->i_errors == i_errors;
}

bool RelocateBranch(Assembler *p_asm, const Frag &s_frag, uint8_t *pb_at) {
    const Branch &s_branch = p_asm->branches[s_frag.u_index];
    RelValue s_value = rel_value(p_asm, s_branch.i_expr, 0);
    if (!s_value.b_ok) {
        Error(p_asm, s_branch.s_place, "this branch target cannot be relocated");
        return false;
    }
    FieldKind s_kind = {4, true, true, true};
    unsigned u_length = s_branch.b_long_length;
    return relocate(p_asm, s_frag.u_section, s_kind, s_value, pb_at + u_length - 4,
                    s_frag.u_address + u_length - 4, 4, u_length - 4, s_branch.s_place,
                    s_branch.pstr_mnemonic);
}

/* ---- The file ------------------------------------------------------------------------- */

namespace {

struct StringTable {
    std::string str_bytes = std::string(1, '\0');
    uint32_t Add(const std::string &str) {
        uint32_t u_at = static_cast<uint32_t>(str_bytes.size());
        str_bytes += str;
        str_bytes += '\0';
        return u_at;
    }
};

/* A section of the file: a user section, or one the writer makes. */
struct OutSection {
    std::string str_name;
    elf::Shdr s_header = {};
    std::string str_bytes;
};

/* A section group of the file. */
struct Group {
    std::string str_signature;
    bool b_comdat = false;
    uint32_t u_out = 0;              /* its section's index in the file */
    int32_t i_sym = -1;              /* the signature's symbol, -1: a local one of the group is made */
    uint32_t u_symbol = 0;           /* that local symbol's index */
    std::vector<uint32_t> s_members; /* the assembler's sections */
};

uint64_t elf_flags(uint32_t u_flags) {
    uint64_t u_out = 0;
    if (u_flags & SECF_ALLOC)
        u_out |= elf::SHF_ALLOC;
    if (u_flags & SECF_WRITE)
        u_out |= elf::SHF_WRITE;
    if (u_flags & SECF_EXEC)
        u_out |= elf::SHF_EXECINSTR;
    if (u_flags & SECF_MERGE)
        u_out |= elf::SHF_MERGE;
    if (u_flags & SECF_STRINGS)
        u_out |= elf::SHF_STRINGS;
    if (u_flags & SECF_TLS)
        u_out |= elf::SHF_TLS;
    if (u_flags & SECF_GROUP)
        u_out |= elf::SHF_GROUP;
    if (u_flags & SECF_LINK_ORDER)
        u_out |= elf::SHF_LINK_ORDER;
    return u_out;
}

/* A name the symbol table leaves out: .L labels, numeric local labels, the
 * assembler's own. */
bool hidden_name(std::string_view s_name) {
    return s_name.empty() || s_name.substr(0, 2) == ".L" || s_name.find('\x02') != std::string_view::npos;
}

void put(std::string *p_out, const void *p, size_t i_size) {
    p_out->append(static_cast<const char *>(p), i_size);
}

/* The file's bytes in one block: the assembler's sections written in place
 * at their offsets, then grown once for the sections the writer makes
 * (a large block grows by remapping, without a copy). */
struct FileBlock {
    uint8_t *pb = nullptr;
    size_t i_size = 0;

    FileBlock() = default;
    FileBlock(const FileBlock &) = delete;
    FileBlock &operator=(const FileBlock &) = delete;
    ~FileBlock() { std::free(pb); }
    void Grow(size_t i_new) {
        void *p =
            pb == nullptr ? std::calloc(i_new > 0 ? i_new : 1, 1) : std::realloc(pb, i_new > 0 ? i_new : 1);
        if (p == nullptr)
            throw std::bad_alloc();
        pb = static_cast<uint8_t *>(p);
        if (i_new > i_size && i_size > 0)
            std::memset(pb + i_size, 0, i_new - i_size);
        i_size = i_new;
    }
};

uint64_t align_up(uint64_t u_offset, uint64_t u_align) {
    u_align = u_align > 0 ? u_align : 1;
    return (u_offset + u_align - 1) & ~(u_align - 1);
}

} // namespace

bool WriteObject(Assembler *p_asm, uint8_t **ppb_out, size_t *pi_out) {
    long i_errors = p_asm->i_errors;
    /* the sections' bytes, each at its place in the file: the assembler's
       sections come first, after the header */
    FileBlock s_block;
    uint64_t u_end = sizeof(elf::Ehdr);
    std::vector<uint64_t> s_offset_of(p_asm->sections.size(), 0);
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        if (s_section.u_type == SECT_NOBITS) {
            s_offset_of[u] = u_end;
            continue;
        }
        u_end = align_up(u_end, 1ull << s_section.b_align);
        s_offset_of[u] = u_end;
        u_end += s_section.u_size;
    }
    s_block.Grow(static_cast<size_t>(u_end));
    std::vector<OutSection> s_out(1); /* [0] is the null section */
    std::vector<uint32_t> s_index_of(p_asm->sections.size(), 0);
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        Section &s_section = p_asm->sections[u];
        OutSection s_sec;
        s_sec.str_name = s_section.str_name;
        s_sec.s_header.sh_type = s_section.u_type;
        s_sec.s_header.sh_flags = elf_flags(s_section.u_flags);
        s_sec.s_header.sh_size = s_section.u_size;
        s_sec.s_header.sh_addralign = 1ull << s_section.b_align;
        s_sec.s_header.sh_entsize = s_section.u_entsize;
        /* arrays of pointers: the entry is a pointer (as the ELF writer of
           GNU as sets it) */
        if (s_section.u_type == SECT_INIT_ARRAY || s_section.u_type == SECT_FINI_ARRAY ||
            s_section.u_type == SECT_PREINIT_ARRAY)
            s_sec.s_header.sh_entsize = 8;
        s_sec.s_header.sh_offset = s_offset_of[u];
        if (s_section.u_type != SECT_NOBITS) {
            long i_before = p_asm->i_errors;
            if (!WriteSectionBytes(p_asm, u, s_block.pb + s_offset_of[u])) {
                /* never an object without one of its sections */
                if (p_asm->i_errors == i_before)
                    Error(p_asm, Place(), "the bytes of section %s cannot be written",
                          s_section.str_name.c_str());
                continue;
            }
        }
        s_index_of[u] = static_cast<uint32_t>(s_out.size());
        s_out.push_back(std::move(s_sec));
    }
    if (p_asm->i_errors != i_errors)
        return false;
    size_t i_user_sections = s_out.size();
    if (!p_asm->idents.empty()) {
        OutSection s_comment;
        s_comment.str_name = ".comment";
        s_comment.s_header.sh_type = elf::SHT_PROGBITS;
        s_comment.s_header.sh_flags = elf::SHF_MERGE | elf::SHF_STRINGS;
        s_comment.s_header.sh_entsize = 1;
        s_comment.s_header.sh_addralign = 1;
        s_comment.str_bytes.assign(1, '\0');
        for (const std::string &str : p_asm->idents) {
            s_comment.str_bytes += str;
            s_comment.str_bytes += '\0';
        }
        s_comment.s_header.sh_size = s_comment.str_bytes.size();
        s_out.push_back(std::move(s_comment));
    }
    if (p_asm->b_got_used)
        p_asm->symbols[static_cast<size_t>(FindSymbol(p_asm, KeepText(p_asm, "_GLOBAL_OFFSET_TABLE_")))]
            .b_used = 1;

    /* Section groups ("G"): one SHT_GROUP section per signature, its
       members the sections and their .rela sections; the signature is the
       symbol of that name, or, when the source defines none, a local symbol
       of the group section itself (GNU as). */
    std::vector<Group> s_groups;
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        if ((s_section.u_flags & SECF_GROUP) == 0 || s_index_of[u] == 0)
            continue;
        auto it = std::find_if(s_groups.begin(), s_groups.end(), [&](const Group &s_group) {
            return s_group.str_signature == s_section.str_group;
        });
        if (it == s_groups.end()) {
            Group s_group;
            s_group.str_signature = s_section.str_group;
            s_group.b_comdat = s_section.b_comdat != 0;
            s_group.u_out = static_cast<uint32_t>(s_out.size());
            int32_t i_sym = LookupSymbol(p_asm, s_group.str_signature);
            if (i_sym >= 0) {
                Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
                if (s_sym.b_kind != SYM_UNDEFINED || is_global(s_sym)) {
                    s_group.i_sym = i_sym;
                    s_sym.b_kept = 1;
                }
            }
            OutSection s_sec;
            s_sec.str_name = ".group";
            s_sec.s_header.sh_type = elf::SHT_GROUP;
            s_sec.s_header.sh_addralign = 4;
            s_sec.s_header.sh_entsize = 4;
            s_out.push_back(std::move(s_sec));
            s_groups.push_back(s_group);
            it = s_groups.end() - 1;
        }
        it->s_members.push_back(u);
    }
    /* the symbol an "o" section follows stays in the symbol table */
    for (const Section &s_section : p_asm->sections) {
        if ((s_section.u_flags & SECF_LINK_ORDER) == 0)
            continue;
        int32_t i_sym = LookupSymbol(p_asm, s_section.str_link_to);
        if (i_sym >= 0 && p_asm->symbols[static_cast<size_t>(i_sym)].b_kind == SYM_LABEL)
            p_asm->symbols[static_cast<size_t>(i_sym)].b_kept = 1;
    }

    /* .weakref: a target that only aliases name is weak */
    for (const Symbol &s_alias : p_asm->symbols) {
        if (!s_alias.b_weakref || !s_alias.b_used)
            continue;
        int64_t i_offset = 0;
        int32_t i_target = named_symbol(p_asm, s_alias.i_expr, &i_offset);
        if (i_target < 0)
            continue;
        Symbol &s_target = p_asm->symbols[static_cast<size_t>(i_target)];
        if (s_target.b_kind == SYM_UNDEFINED && !s_target.b_common && !s_target.b_used &&
            s_target.b_binding == elf::STB_LOCAL && !s_target.b_forced_local) {
            s_target.b_binding = elf::STB_WEAK;
            s_target.b_used = 1;
        }
    }

    /* the symbol table: null, file, sections, locals, then the others */
    bool b_gnu_symbols = false; /* STB_GNU_UNIQUE or STT_GNU_IFUNC: the object's OS/ABI is GNU */
    StringTable s_strtab;
    std::vector<elf::Sym> s_syms(1);
    std::vector<uint32_t> s_sym_index(p_asm->symbols.size(), 0);
    if (!p_asm->str_file.empty()) {
        elf::Sym s_file = {};
        s_file.st_name = s_strtab.Add(p_asm->str_file);
        s_file.st_info = elf::STT_FILE;
        s_file.st_shndx = elf::SHN_ABS;
        s_syms.push_back(s_file);
    }
    std::vector<uint32_t> s_section_sym(p_asm->sections.size(), 0);
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        elf::Sym s_sym = {};
        s_sym.st_info = elf::STT_SECTION;
        s_sym.st_shndx = static_cast<uint16_t>(s_index_of[u]);
        s_section_sym[u] = static_cast<uint32_t>(s_syms.size());
        s_syms.push_back(s_sym);
    }
    auto symbol_entry = [&](const Symbol &s_sym) {
        elf::Sym s_entry = {};
        s_entry.st_name = s_strtab.Add(std::string(s_sym.s_name));
        uint8_t b_type = alias_type(p_asm, s_sym, 0);
        uint32_t u_equate_section = 0;
        int64_t i_equate_offset = 0;
        if (s_sym.b_kind == SYM_LABEL) {
            const Frag &s_frag = p_asm->frags[s_sym.u_frag];
            s_entry.st_shndx = static_cast<uint16_t>(s_index_of[s_frag.u_section]);
            s_entry.st_value = static_cast<uint64_t>(label_offset(p_asm, s_sym));
            if ((p_asm->sections[s_frag.u_section].u_flags & SECF_TLS) != 0 &&
                (b_type == elf::STT_OBJECT || b_type == elf::STT_NOTYPE))
                b_type = elf::STT_TLS;
        } else if (s_sym.b_common) {
            s_entry.st_shndx = elf::SHN_COMMON;
            const SymbolExtra &s_extra = ExtraOf(p_asm, s_sym);
            s_entry.st_value = static_cast<uint64_t>(s_extra.i_common_align > 0 ? s_extra.i_common_align : 1);
            s_entry.st_size = static_cast<uint64_t>(s_extra.i_common_size);
        } else if (s_sym.b_kind == SYM_EQUATE &&
                   equate_place(p_asm, s_sym, 0, &u_equate_section, &i_equate_offset)) {
            s_entry.st_shndx = static_cast<uint16_t>(s_index_of[u_equate_section]);
            s_entry.st_value = static_cast<uint64_t>(i_equate_offset);
        } else if (s_sym.b_kind == SYM_CONSTANT || s_sym.b_kind == SYM_EQUATE) {
            int64_t i_value = 0;
            p_asm->b_quiet = true;
            if (s_sym.b_kind == SYM_CONSTANT)
                i_value = s_sym.i_value;
            else
                EvalFinal(p_asm, s_sym.i_expr, s_sym.s_defined, &i_value);
            p_asm->b_quiet = false;
            s_entry.st_shndx = elf::SHN_ABS;
            s_entry.st_value = static_cast<uint64_t>(i_value);
        } else {
            s_entry.st_shndx = elf::SHN_UNDEF;
            if (s_sym.b_tls)
                b_type = elf::STT_TLS;
        }
        int32_t i_size_expr = alias_size_expr(p_asm, s_sym, 0);
        if (i_size_expr >= 0) {
            int64_t i_size = 0;
            if (EvalFinal(p_asm, i_size_expr, s_sym.s_defined, &i_size))
                s_entry.st_size = static_cast<uint64_t>(i_size);
        }
        uint8_t b_binding =
            s_sym.b_common && s_sym.b_binding == elf::STB_LOCAL ? elf::STB_GLOBAL : s_sym.b_binding;
        if (s_sym.b_kind == SYM_UNDEFINED && !s_sym.b_common && b_binding == elf::STB_LOCAL)
            b_binding = elf::STB_GLOBAL;
        s_entry.st_info = static_cast<uint8_t>((b_binding << 4) | b_type);
        s_entry.st_other = s_sym.b_visibility;
        return s_entry;
    };
    for (Group &s_group : s_groups) {
        if (s_group.i_sym >= 0)
            continue;
        elf::Sym s_sym = {};
        s_sym.st_name = s_strtab.Add(s_group.str_signature);
        s_sym.st_shndx = static_cast<uint16_t>(s_group.u_out);
        s_group.u_symbol = static_cast<uint32_t>(s_syms.size());
        s_syms.push_back(s_sym);
    }
    /* .symver: a defined symbol gets a versioned copy (NAME2@@@NODE
       renames it, as "remove" does); an undefined one is written under its
       versioned name (@@@ as @) */
    std::vector<int32_t> s_symver_of(p_asm->symbols.size(), -1); /* the first entry of each symbol */
    std::vector<bool> s_renamed(p_asm->symbols.size(), false);
    std::vector<uint8_t> s_option(p_asm->symbols.size(), SV_NONE); /* local and hidden: of NAME itself */
    for (size_t i = 0; i < p_asm->symvers.size(); i++) {
        const Symver &s_ver = p_asm->symvers[i];
        size_t i_sym = static_cast<size_t>(s_ver.i_sym);
        if (s_symver_of[i_sym] < 0)
            s_symver_of[i_sym] = static_cast<int32_t>(i);
        if (s_ver.b_option == SV_REMOVE || s_ver.str_name.find("@@@") != std::string::npos)
            s_renamed[i_sym] = true;
        if (s_ver.b_option == SV_LOCAL || s_ver.b_option == SV_HIDDEN)
            s_option[i_sym] = s_ver.b_option;
    }
    auto versioned_name = [](const std::string &str_name, bool b_defined) {
        size_t i_at = str_name.find("@@@");
        return i_at == std::string::npos
                   ? str_name
                   : str_name.substr(0, i_at) + (b_defined ? "@@" : "@") + str_name.substr(i_at + 3);
    };
    for (int i_pass = 0; i_pass < 2; i_pass++) {
        size_t i_count = p_asm->symbols.size();
        for (size_t i = 0; i < i_count; i++) {
            const Symbol &s_sym = p_asm->symbols[i];
            if (s_sym.s_name.empty() || s_sym.b_weakref)
                continue;
            bool b_undefined = s_sym.b_kind == SYM_UNDEFINED && !s_sym.b_common;
            bool b_global = is_global(s_sym) || b_undefined;
            if (i < s_option.size() && s_option[i] == SV_LOCAL && !b_undefined)
                b_global = false;
            /* An undefined symbol that no expression names is written when
               a directive gave it an attribute (.type, .size, visibility,
               .local, .globl), but not for .weak alone: GNU as drops it. */
            bool b_mentioned = s_sym.b_type != elf::STT_NOTYPE || s_sym.b_visibility != elf::STV_DEFAULT ||
                               s_sym.b_forced_local || ExtraOf(p_asm, s_sym).i_size_expr >= 0;
            if (b_undefined && !s_sym.b_used &&
                (s_sym.b_binding == elf::STB_WEAK || (s_sym.b_binding == elf::STB_LOCAL && !b_mentioned)))
                continue;
            if (section_named_by(p_asm, s_sym) >= 0 && !b_mentioned)
                continue; /* the section's start, through its section symbol */
            if (b_global != (i_pass == 1))
                continue;
            if (!b_global && hidden_name(s_sym.s_name) && !s_sym.b_kept)
                continue;
            if (i < s_renamed.size() && s_renamed[i] && !b_undefined)
                continue; /* written under its versioned name below */
            s_sym_index[i] = static_cast<uint32_t>(s_syms.size());
            s_syms.push_back(symbol_entry(s_sym));
            if (b_undefined && i < s_symver_of.size() && s_symver_of[i] >= 0)
                s_syms.back().st_name = s_strtab.Add(
                    versioned_name(p_asm->symvers[static_cast<size_t>(s_symver_of[i])].str_name, false));
            if (i < s_option.size() && s_option[i] == SV_LOCAL && !b_undefined)
                s_syms.back().st_info = static_cast<uint8_t>(s_syms.back().st_info & 15);
            if (i < s_option.size() && s_option[i] == SV_HIDDEN)
                s_syms.back().st_other = elf::STV_HIDDEN;
            const uint8_t b_info = s_syms.back().st_info;
            if ((b_info >> 4) == elf::STB_GNU_UNIQUE || (b_info & 15) == elf::STT_GNU_IFUNC)
                b_gnu_symbols = true;
        }
        for (const Symver &s_ver : p_asm->symvers) {
            const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_ver.i_sym)];
            if (s_sym.b_kind == SYM_UNDEFINED || s_sym.b_common)
                continue;
            elf::Sym s_entry = symbol_entry(s_sym);
            if (((s_entry.st_info >> 4) == elf::STB_LOCAL) != (i_pass == 0))
                continue;
            s_entry.st_name = s_strtab.Add(versioned_name(s_ver.str_name, true));
            if (s_renamed[static_cast<size_t>(s_ver.i_sym)])
                s_sym_index[static_cast<size_t>(s_ver.i_sym)] = static_cast<uint32_t>(s_syms.size());
            s_syms.push_back(s_entry);
        }
        if (i_pass == 0)
            p_asm->u_first_global = static_cast<uint32_t>(s_syms.size());
    }
    if (p_asm->i_errors != i_errors)
        return false;

    /* the relocation sections, after the symbols are numbered */
    uint32_t u_symtab = 0;
    std::vector<std::pair<uint32_t, uint32_t>> s_rela_of; /* (out index of rela, out index of its section) */
    size_t i_user_end = s_out.size();
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        if (s_section.s_relocs.empty() || s_index_of[u] == 0)
            continue;
        OutSection s_rela;
        s_rela.str_name = ".rela" + s_section.str_name;
        s_rela.s_header.sh_type = elf::SHT_RELA;
        s_rela.s_header.sh_flags =
            elf::SHF_INFO_LINK | ((s_section.u_flags & SECF_GROUP) ? elf::SHF_GROUP : 0);
        s_rela.s_header.sh_addralign = 8;
        s_rela.s_header.sh_entsize = sizeof(elf::Rela);
        s_rela.s_header.sh_info = s_index_of[u];
        s_rela.str_bytes.reserve(s_section.s_relocs.size() * sizeof(elf::Rela));
        for (const Reloc &s_reloc : s_section.s_relocs) {
            uint32_t u_sym = s_reloc.i_sym >= 0 ? s_sym_index[static_cast<size_t>(s_reloc.i_sym)]
                                                : s_section_sym[s_reloc.u_target];
            if (s_reloc.i_sym >= 0 && u_sym == 0) {
                /* never a relocation against no symbol in its place */
                const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_reloc.i_sym)];
                Error(p_asm, Place(), "a relocation in %s names '%.*s', which the symbol table lacks",
                      s_section.str_name.c_str(), static_cast<int>(s_sym.s_name.size()), s_sym.s_name.data());
            }
            elf::Rela s_entry = {s_reloc.u_offset, (static_cast<uint64_t>(u_sym) << 32) | s_reloc.u_type,
                                 s_reloc.i_addend};
            put(&s_rela.str_bytes, &s_entry, sizeof s_entry);
        }
        s_rela.s_header.sh_size = s_rela.str_bytes.size();
        s_rela_of.emplace_back(static_cast<uint32_t>(s_out.size()), s_index_of[u]);
        s_out.push_back(std::move(s_rela));
    }
    (void)i_user_end;
    for (const Group &s_group : s_groups) {
        OutSection &s_sec = s_out[s_group.u_out];
        uint32_t u_word = s_group.b_comdat ? elf::GRP_COMDAT : 0;
        put(&s_sec.str_bytes, &u_word, sizeof u_word);
        for (uint32_t u_member : s_group.s_members) {
            u_word = s_index_of[u_member];
            put(&s_sec.str_bytes, &u_word, sizeof u_word);
            for (const auto &s_pair : s_rela_of)
                if (s_pair.second == s_index_of[u_member])
                    put(&s_sec.str_bytes, &s_pair.first, sizeof s_pair.first);
        }
        s_sec.s_header.sh_size = s_sec.str_bytes.size();
        s_sec.s_header.sh_info =
            s_group.i_sym >= 0 ? s_sym_index[static_cast<size_t>(s_group.i_sym)] : s_group.u_symbol;
    }
    /* SHF_LINK_ORDER: sh_link is the section of the symbol (or the section
       named) */
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        if ((s_section.u_flags & SECF_LINK_ORDER) == 0 || s_index_of[u] == 0)
            continue;
        int32_t i_sym = LookupSymbol(p_asm, s_section.str_link_to);
        auto it = p_asm->section_index.find(s_section.str_link_to);
        uint32_t u_link = 0;
        if (i_sym >= 0 && p_asm->symbols[static_cast<size_t>(i_sym)].b_kind == SYM_LABEL)
            u_link = s_index_of[p_asm->frags[p_asm->symbols[static_cast<size_t>(i_sym)].u_frag].u_section];
        else if (it != p_asm->section_index.end())
            u_link = s_index_of[it->second];
        s_out[s_index_of[u]].s_header.sh_link = u_link;
    }
    OutSection s_symtab;
    s_symtab.str_name = ".symtab";
    s_symtab.s_header.sh_type = elf::SHT_SYMTAB;
    s_symtab.s_header.sh_addralign = 8;
    s_symtab.s_header.sh_entsize = sizeof(elf::Sym);
    s_symtab.s_header.sh_info = p_asm->u_first_global;
    put(&s_symtab.str_bytes, s_syms.data(), s_syms.size() * sizeof(elf::Sym));
    s_symtab.s_header.sh_size = s_symtab.str_bytes.size();
    u_symtab = static_cast<uint32_t>(s_out.size());
    s_symtab.s_header.sh_link = u_symtab + 1;
    s_out.push_back(std::move(s_symtab));
    for (auto &s_pair : s_rela_of)
        s_out[s_pair.first].s_header.sh_link = u_symtab;
    for (const Group &s_group : s_groups)
        s_out[s_group.u_out].s_header.sh_link = u_symtab;
    OutSection s_strtab_out;
    s_strtab_out.str_name = ".strtab";
    s_strtab_out.s_header.sh_type = elf::SHT_STRTAB;
    s_strtab_out.s_header.sh_addralign = 1;
    s_strtab_out.str_bytes = std::move(s_strtab.str_bytes);
    s_strtab_out.s_header.sh_size = s_strtab_out.str_bytes.size();
    s_out.push_back(std::move(s_strtab_out));
    OutSection s_shstrtab;
    s_shstrtab.str_name = ".shstrtab";
    s_shstrtab.s_header.sh_type = elf::SHT_STRTAB;
    s_shstrtab.s_header.sh_addralign = 1;
    s_out.push_back(std::move(s_shstrtab));
    StringTable s_names;
    for (size_t i = 1; i < s_out.size(); i++)
        s_out[i].s_header.sh_name = s_names.Add(s_out[i].str_name);
    s_out.back().str_bytes = s_names.str_bytes;
    s_out.back().s_header.sh_size = s_names.str_bytes.size();
    if (s_out.size() >= 0xff00) {
        Error(p_asm, Place(), "more than %u sections", 0xff00u);
        return false;
    }

    /* the file: header, contents (the assembler's sections are in place),
       section headers */
    for (size_t i = i_user_sections; i < s_out.size(); i++) {
        OutSection &s_sec = s_out[i];
        if (s_sec.s_header.sh_type != elf::SHT_NOBITS)
            u_end = align_up(u_end, s_sec.s_header.sh_addralign);
        s_sec.s_header.sh_offset = u_end;
        if (s_sec.s_header.sh_type != elf::SHT_NOBITS)
            u_end += s_sec.str_bytes.size();
    }
    u_end = align_up(u_end, 8);
    s_block.Grow(static_cast<size_t>(u_end + s_out.size() * sizeof(elf::Shdr)));
    for (size_t i = i_user_sections; i < s_out.size(); i++) {
        const OutSection &s_sec = s_out[i];
        if (s_sec.s_header.sh_type != elf::SHT_NOBITS && !s_sec.str_bytes.empty())
            std::memcpy(s_block.pb + s_sec.s_header.sh_offset, s_sec.str_bytes.data(),
                        s_sec.str_bytes.size());
    }
    elf::Ehdr s_header = {};
    const uint8_t b_ident[16] = {0x7f, 'E', 'L', 'F', elf::ELFCLASS64, elf::ELFDATA2LSB, elf::EV_CURRENT, 0};
    std::memcpy(s_header.e_ident, b_ident, sizeof b_ident);
    if (b_gnu_symbols)
        s_header.e_ident[elf::EI_OSABI] = elf::ELFOSABI_GNU;
    s_header.e_type = elf::ET_REL;
    s_header.e_machine = elf::EM_X86_64;
    s_header.e_version = elf::EV_CURRENT;
    s_header.e_shoff = u_end;
    s_header.e_ehsize = sizeof(elf::Ehdr);
    s_header.e_shentsize = sizeof(elf::Shdr);
    s_header.e_shnum = static_cast<uint16_t>(s_out.size());
    s_header.e_shstrndx = static_cast<uint16_t>(s_out.size() - 1);
    std::memcpy(s_block.pb, &s_header, sizeof s_header);
    for (size_t i = 0; i < s_out.size(); i++)
        std::memcpy(s_block.pb + u_end + i * sizeof(elf::Shdr), &s_out[i].s_header, sizeof(elf::Shdr));
    *ppb_out = s_block.pb;
    *pi_out = s_block.i_size;
    s_block.pb = nullptr;
    return true;
}

} // namespace qelasm
