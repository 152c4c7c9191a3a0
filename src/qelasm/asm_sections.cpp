/* asm_sections.cpp - sections, their parts (subsections) and fragments,
 * and what statements append to them: bytes, values with fixups, variable
 * fragments, labels. */
#include <cinttypes>
#include <cstring>

#include "asm_impl.h"

namespace qelasm {

namespace {

/* The flags and type a section gets from its name when it is first named
 * without flags, as GNU as gives them: .text and .text.* code, .data and
 * .bss writable, .rodata read-only, the TLS and array sections. */
struct SectionDefault {
    std::string_view s_prefix;
    bool b_prefix_of_name; /* also NAME.anything */
    uint32_t u_flags;
    uint32_t u_type;
};

constexpr SectionDefault s_section_defaults[] = {
    {".text", true, SECF_ALLOC | SECF_EXEC, SECT_PROGBITS},
    {".data", true, SECF_ALLOC | SECF_WRITE, SECT_PROGBITS},
    {".bss", true, SECF_ALLOC | SECF_WRITE, SECT_NOBITS},
    {".rodata", true, SECF_ALLOC, SECT_PROGBITS},
    {".tdata", true, SECF_ALLOC | SECF_WRITE | SECF_TLS, SECT_PROGBITS},
    {".tbss", true, SECF_ALLOC | SECF_WRITE | SECF_TLS, SECT_NOBITS},
    {".init_array", true, SECF_ALLOC | SECF_WRITE, SECT_INIT_ARRAY},
    {".fini_array", true, SECF_ALLOC | SECF_WRITE, SECT_FINI_ARRAY},
    {".preinit_array", true, SECF_ALLOC | SECF_WRITE, SECT_PREINIT_ARRAY},
    {".note", true, 0, SECT_NOTE},
};

void apply_default(Section *p_section) {
    std::string_view s_name = p_section->str_name;
    p_section->u_type = SECT_PROGBITS;
    for (const SectionDefault &s_default : s_section_defaults) {
        bool b_match = s_name == s_default.s_prefix ||
                       (s_default.b_prefix_of_name && s_name.size() > s_default.s_prefix.size() &&
                        s_name.substr(0, s_default.s_prefix.size()) == s_default.s_prefix &&
                        s_name[s_default.s_prefix.size()] == '.');
        if (b_match) {
            p_section->u_flags = s_default.u_flags;
            p_section->u_type = s_default.u_type;
            return;
        }
    }
}

Part &current_part(Assembler *p_asm) {
    return p_asm->parts[p_asm->u_part];
}

/* Whether the output may grow by u_count bytes; reports once when not. */
bool room_for(Assembler *p_asm, uint64_t u_count) {
    if (p_asm->b_output_full)
        return false;
    if (u_count <= p_asm->s_limits.u_max_output - p_asm->u_output_bytes) {
        p_asm->u_output_bytes += u_count;
        return true;
    }
    p_asm->b_output_full = true;
    Error(p_asm, p_asm->s_statement, "the output would be larger than its limit of %" PRIu64 " bytes",
          p_asm->s_limits.u_max_output);
    return false;
}

} // namespace

uint32_t FindSection(Assembler *p_asm, std::string_view s_name, bool *pb_new, std::string_view s_group) {
    /* the key: the name, and after a byte no name holds, the group */
    std::string str_key(s_name);
    if (!s_group.empty()) {
        str_key += '\0';
        str_key += s_group;
    }
    auto it = p_asm->section_index.find(str_key);
    if (it != p_asm->section_index.end()) {
        *pb_new = false;
        return it->second;
    }
    *pb_new = true;
    Section s_section;
    s_section.str_name = std::string(s_name);
    s_section.str_group = std::string(s_group);
    apply_default(&s_section);
    uint32_t u_index = static_cast<uint32_t>(p_asm->sections.size());
    p_asm->sections.push_back(std::move(s_section));
    p_asm->section_index.emplace(std::move(str_key), u_index);
    return u_index;
}

void SwitchTo(Assembler *p_asm, uint32_t u_section, int64_t i_subsection) {
    Section &s_section = p_asm->sections[u_section];
    size_t i_at = 0;
    for (; i_at < s_section.s_parts.size(); i_at++) {
        const Part &s_part = p_asm->parts[s_section.s_parts[i_at]];
        if (s_part.i_subsection == i_subsection) {
            p_asm->u_part = s_section.s_parts[i_at];
            return;
        }
        if (s_part.i_subsection > i_subsection)
            break;
    }
    Part s_part;
    s_part.u_section = u_section;
    s_part.i_subsection = i_subsection;
    p_asm->parts.push_back(std::move(s_part));
    p_asm->u_part = static_cast<uint32_t>(p_asm->parts.size() - 1);
    s_section.s_parts.insert(s_section.s_parts.begin() + static_cast<std::ptrdiff_t>(i_at), p_asm->u_part);
}

namespace {

/* A new data fragment at the end of the current part. Kept out of line: the
 * common case, the part's last fragment already data, then needs no stack
 * frame (the pushes and pops for this path were half its instructions). */
uint32_t new_data_frag(Assembler *p_asm) __attribute__((noinline));

uint32_t new_data_frag(Assembler *p_asm) {
    Part &s_part = current_part(p_asm);
    Frag s_frag;
    s_frag.b_kind = FR_DATA;
    s_frag.u_section = s_part.u_section;
    s_frag.u_part = p_asm->u_part;
    s_frag.u_begin = static_cast<uint32_t>(s_part.s_bytes.size());
    s_frag.s_place = p_asm->s_statement;
    p_asm->frags.push_back(s_frag);
    uint32_t u_frag = static_cast<uint32_t>(p_asm->frags.size() - 1);
    s_part.s_frags.push_back(u_frag);
    return u_frag;
}

} // namespace

uint32_t DataFrag(Assembler *p_asm) {
    const Part &s_part = current_part(p_asm);
    if (!s_part.s_frags.empty() && p_asm->frags[s_part.s_frags.back()].b_kind == FR_DATA)
        return s_part.s_frags.back();
    return new_data_frag(p_asm);
}

void EmitBytes(Assembler *p_asm, const uint8_t *pb_bytes, size_t i_count) {
    if (!room_for(p_asm, i_count))
        return;
    uint32_t u_frag = DataFrag(p_asm);
    Part &s_part = current_part(p_asm);
    s_part.s_bytes.Append(pb_bytes, i_count);
    p_asm->frags[u_frag].u_size += static_cast<uint32_t>(i_count);
}

void EmitFill(Assembler *p_asm, uint8_t b_fill, uint64_t u_count) {
    if (u_count == 0 || !room_for(p_asm, u_count))
        return;
    uint32_t u_frag = DataFrag(p_asm);
    Part &s_part = current_part(p_asm);
    std::memset(s_part.s_bytes.Extend(static_cast<size_t>(u_count)), b_fill, static_cast<size_t>(u_count));
    p_asm->frags[u_frag].u_size += static_cast<uint32_t>(u_count);
}

bool FitsField(int64_t i_value, unsigned u_size) {
    if (u_size >= 8)
        return true;
    uint64_t u_mask = ~0ull << (8 * u_size);
    uint64_t u_value = static_cast<uint64_t>(i_value);
    return (u_value & u_mask) == 0 || ((0 - u_value) & u_mask) == 0;
}

void StoreLittle(uint8_t *pb_at, uint64_t u_value, unsigned u_size) {
    for (unsigned u = 0; u < u_size; u++)
        pb_at[u] = static_cast<uint8_t>(u_value >> (8 * (u < 8 ? u : 7)));
    /* .octa: the sign of the 64-bit value fills the upper half */
    for (unsigned u = 8; u < u_size; u++)
        pb_at[u] = static_cast<int64_t>(u_value) < 0 ? 0xff : 0;
}

bool EmitValue(Assembler *p_asm, int32_t i_expr, unsigned u_size, const Place &s_place,
               const char *pstr_what) {
    uint8_t b_bytes[16] = {};
    Value s_value = EvalNow(p_asm, i_expr);
    if (s_value.b_kind == V_CONST) {
        if (!FitsField(s_value.i_value, u_size)) {
            uint64_t u_mask = (1ull << (8 * u_size)) - 1;
            Warning(p_asm, s_place, "value 0x%" PRIx64 " truncated to 0x%" PRIx64,
                    static_cast<uint64_t>(s_value.i_value), static_cast<uint64_t>(s_value.i_value) & u_mask);
        }
        StoreLittle(b_bytes, static_cast<uint64_t>(s_value.i_value), u_size);
        EmitBytes(p_asm, b_bytes, u_size);
        return true;
    }
    uint32_t u_frag = DataFrag(p_asm);
    Fixup s_fixup;
    s_fixup.u_frag = u_frag;
    s_fixup.u_offset = p_asm->frags[u_frag].u_size;
    s_fixup.b_size = static_cast<uint8_t>(u_size);
    s_fixup.b_pcrel = 0;
    s_fixup.b_signed = 0;
    s_fixup.b_to_end = 0;
    s_fixup.i_expr = i_expr;
    s_fixup.pstr_what = pstr_what;
    s_fixup.s_place = s_place;
    EmitBytes(p_asm, b_bytes, u_size);
    if (!p_asm->b_output_full)
        p_asm->fixups.push_back(s_fixup);
    return false;
}

uint32_t AddVariableFrag(Assembler *p_asm, const Frag &s_frag) {
    Part &s_part = current_part(p_asm);
    Frag s_new = s_frag;
    s_new.u_section = s_part.u_section;
    s_new.u_part = p_asm->u_part;
    s_new.s_place = p_asm->s_statement;
    p_asm->frags.push_back(s_new);
    uint32_t u_frag = static_cast<uint32_t>(p_asm->frags.size() - 1);
    s_part.s_frags.push_back(u_frag);
    return u_frag;
}

bool InCode(const Assembler *p_asm) {
    return (p_asm->sections[p_asm->parts[p_asm->u_part].u_section].u_flags & SECF_EXEC) != 0;
}

Value HereValue(Assembler *p_asm) {
    Value s_value;
    s_value.b_kind = V_LABEL;
    s_value.u_frag = DataFrag(p_asm);
    s_value.i_value = p_asm->frags[s_value.u_frag].u_size;
    return s_value;
}

int32_t LaterSymbol(Assembler *p_asm) {
    p_asm->symbols.push_back(Symbol());
    return static_cast<int32_t>(p_asm->symbols.size() - 1);
}

void DefineHere(Assembler *p_asm, int32_t i_sym) {
    Value s_here = HereValue(p_asm);
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    s_sym.b_kind = SYM_LABEL;
    s_sym.u_frag = s_here.u_frag;
    s_sym.i_value = s_here.i_value;
}

int32_t HereSymbol(Assembler *p_asm) {
    int32_t i_sym = LaterSymbol(p_asm);
    DefineHere(p_asm, i_sym);
    return i_sym;
}

int32_t SymbolExpr(Assembler *p_asm, int32_t i_sym) {
    return NewExpr(p_asm, X_SYM, -1, -1, i_sym);
}

int32_t SymbolDifference(Assembler *p_asm, int32_t i_a, int32_t i_b) {
    return NewExpr(p_asm, X_SUB, SymbolExpr(p_asm, i_a), SymbolExpr(p_asm, i_b), 0);
}

void DefineLabel(Assembler *p_asm, std::string_view s_name, const Place &s_place) {
    int32_t i_sym = FindSymbol(p_asm, s_name);
    Value s_here = HereValue(p_asm);
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    if (s_sym.b_kind != SYM_UNDEFINED) {
        Error(p_asm, s_place, "symbol '%.*s' is already defined (first on line %u)",
              static_cast<int>(s_name.size()), s_name.data(), s_sym.s_defined.u_line);
        return;
    }
    s_sym.b_kind = SYM_LABEL;
    s_sym.u_frag = s_here.u_frag;
    s_sym.i_value = s_here.i_value;
    s_sym.s_defined = s_place;
}

void ListStatement(Assembler *p_asm, const Place &s_place, std::string_view s_line, uint32_t u_frag,
                   uint32_t u_offset, uint32_t u_length) {
    if (!p_asm->b_list || u_length == 0)
        return;
    ListEntry s_entry;
    s_entry.s_place = s_place;
    s_entry.u_frag = u_frag;
    s_entry.u_offset = u_offset;
    s_entry.u_length = u_length;
    if (p_asm->list_texts.empty() || p_asm->list_texts.back().data() != s_line.data())
        p_asm->list_texts.push_back(s_line);
    s_entry.u_text = static_cast<uint32_t>(p_asm->list_texts.size() - 1);
    p_asm->list.push_back(s_entry);
}

unsigned LebSize(int64_t i_value, bool b_signed) {
    unsigned u_size = 1;
    if (b_signed) {
        while (i_value < -64 || i_value > 63) {
            i_value >>= 7; /* arithmetic: the sign stays */
            u_size++;
        }
        return u_size;
    }
    for (uint64_t u_value = static_cast<uint64_t>(i_value); u_value > 127; u_value >>= 7)
        u_size++;
    return u_size;
}

void StoreLeb(uint8_t *pb_at, int64_t i_value, bool b_signed, unsigned u_size) {
    for (unsigned u = 0; u < u_size; u++) {
        uint8_t b = static_cast<uint8_t>(static_cast<uint64_t>(i_value) & 0x7f);
        i_value = b_signed ? i_value >> 7 : static_cast<int64_t>(static_cast<uint64_t>(i_value) >> 7);
        pb_at[u] = static_cast<uint8_t>(u + 1 < u_size ? b | 0x80 : b);
    }
}

void AppendLeb(std::string *p_out, int64_t i_value, bool b_signed) {
    uint8_t b_bytes[10];
    unsigned u_size = LebSize(i_value, b_signed);
    StoreLeb(b_bytes, i_value, b_signed, u_size);
    p_out->append(reinterpret_cast<const char *>(b_bytes), u_size);
}

} // namespace qelasm
