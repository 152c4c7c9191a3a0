/* asm_debugsource.cpp - debug information for the source itself, and line
 * markers.
 *
 * Under -g or --gdwarf-N, a source that does not describe itself (no
 * .file N) gets what GNU as makes for hand-written assembly: a line row
 * before each instruction in code, at the line of the statement (in a
 * macro's expansion, the line that calls the outermost macro; in a repeat,
 * the body's line), one row for consecutive instructions of one line; then
 * a compile unit for the code the rows cover:
 *
 *   .debug_info     DW_TAG_compile_unit: DW_AT_stmt_list, DW_AT_low_pc and
 *                   DW_AT_high_pc for one section, else DW_AT_ranges;
 *                   DW_AT_name, DW_AT_comp_dir, DW_AT_producer (strp) and
 *                   DW_AT_language DW_LANG_Mips_Assembler; its children a
 *                   DW_TAG_subprogram for each function with a size (name,
 *                   DW_AT_external, DW_AT_type naming a
 *                   DW_TAG_unspecified_type from DWARF 3 on, low_pc and
 *                   high_pc), then that type
 *   .debug_abbrev   their abbreviations
 *   .debug_aranges  each section's start and length (16-byte aligned)
 *   .debug_str      the unit's three strings, then the functions' names
 *   .debug_rnglists (DWARF 5) or .debug_ranges: the sections, when several
 *
 * The unit's version is the --gdwarf-N version, 2 for a plain -g; the line
 * table's is at least 3 (asm_dwarf.cpp writes it). A .file N drops the rows
 * made so far and turns the rows off: the source carries its own (the unit
 * still covers the sections the dropped rows were in).
 *
 * The C preprocessor's line markers ("# 12 "file.h" 1 3") name the logical
 * file and line of the lines after them; messages and the rows use those. */
#include <algorithm>
#include <cctype>
#include <string>

#include "asm_elf_format.h"
#include "asm_impl.h"
#include "qel64_intel64_asmfile.h"

namespace qelasm {

namespace {

constexpr uint16_t k_lang_mips_assembler = 0x8001; /* DW_LANG_Mips_Assembler, GNU as's for assembly */
constexpr uint8_t k_tag_compile_unit = 0x11, k_tag_subprogram = 0x2e, k_tag_unspecified_type = 0x3b;
enum Abbrev : uint8_t { AB_UNIT = 1, AB_SUBPROGRAM = 2, AB_UNSPECIFIED_TYPE = 3 };
constexpr uint8_t k_rle_end_of_list = 0x00, k_rle_start_length = 0x07;

enum Attr : uint8_t {
    AT_NAME = 0x03,
    AT_STMT_LIST = 0x10,
    AT_LOW_PC = 0x11,
    AT_HIGH_PC = 0x12,
    AT_LANGUAGE = 0x13,
    AT_COMP_DIR = 0x1b,
    AT_PRODUCER = 0x25,
    AT_EXTERNAL = 0x3f,
    AT_TYPE = 0x49,
    AT_RANGES = 0x55,
};
enum Form : uint8_t {
    FORM_ADDR = 0x01,
    FORM_DATA2 = 0x05,
    FORM_DATA4 = 0x06,
    FORM_FLAG = 0x0c,
    FORM_STRP = 0x0e,
    FORM_UDATA = 0x0f,
    FORM_REF_UDATA = 0x15,
    FORM_SEC_OFFSET = 0x17,
    FORM_FLAG_PRESENT = 0x19,
};

void emit_raw(Assembler *p_asm, const std::string &str) {
    EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str.data()), str.size());
}

void emit_number(Assembler *p_asm, uint64_t u_value, unsigned u_size) {
    uint8_t b_bytes[8];
    for (unsigned u = 0; u < u_size; u++)
        b_bytes[u] = static_cast<uint8_t>(u_value >> (8 * u));
    EmitBytes(p_asm, b_bytes, u_size);
}

void emit_symbol(Assembler *p_asm, int32_t i_sym, unsigned u_size) {
    EmitValue(p_asm, SymbolExpr(p_asm, i_sym), u_size, Place(), "debug information");
}

/* an unsigned LEB128 of an expression, sized once laid out */
void emit_uleb(Assembler *p_asm, int32_t i_expr) {
    Frag s_frag;
    s_frag.b_kind = FR_LEB;
    s_frag.b_fill = 0;
    s_frag.i_expr = i_expr;
    s_frag.u_size = 1;
    AddVariableFrag(p_asm, s_frag);
}

void emit_uleb_difference(Assembler *p_asm, int32_t i_end, int32_t i_start) {
    emit_uleb(p_asm, SymbolDifference(p_asm, i_end, i_start));
}

/* a section for the unit's data, non-allocated PROGBITS, made current */
uint32_t debug_section(Assembler *p_asm, const char *pstr_name, uint32_t u_flags, uint8_t b_align) {
    bool b_new = false;
    uint32_t u_section = FindSection(p_asm, pstr_name, &b_new);
    Section &s_section = p_asm->sections[u_section];
    s_section.u_flags = u_flags;
    s_section.u_type = SECT_PROGBITS;
    s_section.u_entsize = (u_flags & SECF_STRINGS) != 0 ? 1 : 0;
    s_section.b_align = std::max(s_section.b_align, b_align);
    SwitchTo(p_asm, u_section, 0);
    return u_section;
}

/* labels at the start and the end of a section's code */
struct CodeRange {
    int32_t i_start;
    int32_t i_end;
};

int32_t label_at(Assembler *p_asm, uint32_t u_section, bool b_end) {
    const Section &s_section = p_asm->sections[u_section];
    uint32_t u_part = b_end ? s_section.s_parts.back() : s_section.s_parts.front();
    uint32_t u_saved = p_asm->u_part;
    SwitchTo(p_asm, u_section, p_asm->parts[u_part].i_subsection);
    int32_t i_sym = HereSymbol(p_asm);
    if (!b_end) {
        /* the first byte of the section, wherever the code now ends */
        Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
        s_sym.u_frag = p_asm->parts[u_part].s_frags.front();
        s_sym.i_value = 0;
    }
    p_asm->u_part = u_saved;
    return i_sym;
}

/* The compile unit's name: file 1's directory and name as GNU as joins
 * them. */
std::string unit_name(const LineInfo &s_lines) {
    const LineFile &s_file = s_lines.files[1];
    if (s_file.u_dir == 0 || s_file.u_dir >= s_lines.dirs.size())
        return s_file.str_name;
    return s_lines.dirs[s_file.u_dir] + "/" + s_file.str_name;
}

/* The unit's children: a DW_TAG_subprogram for each symbol of type
 * function with a .size other than the number 0, in the symbols' order. */
struct Functions {
    std::vector<int32_t> symbols;
    bool b_global = false; /* some function is STB_GLOBAL */
    bool b_other = false;  /* some function is not */

    /* DW_AT_external's form; 0 when the abbreviation has no DW_AT_external
       (no function is global) */
    uint8_t ExternalForm(unsigned u_version) const {
        if (!b_global)
            return 0;
        return b_other || u_version < 4 ? FORM_FLAG : FORM_FLAG_PRESENT;
    }
};

Functions unit_functions(const Assembler *p_asm) {
    Functions s_functions;
    for (size_t i = 0; i < p_asm->symbols.size(); i++) {
        const Symbol &s_sym = p_asm->symbols[i];
        if (s_sym.b_type != elf::STT_FUNC && s_sym.b_type != elf::STT_GNU_IFUNC)
            continue;
        const int32_t i_size = ExtraOf(p_asm, s_sym).i_size_expr;
        if (i_size < 0)
            continue;
        const Expr &s_size = p_asm->exprs[static_cast<size_t>(i_size)];
        if (s_size.b_op == X_NUM && s_size.i_value == 0)
            continue;
        s_functions.symbols.push_back(static_cast<int32_t>(i));
        (s_sym.b_binding == elf::STB_GLOBAL ? s_functions.b_global : s_functions.b_other) = true;
    }
    return s_functions;
}

std::string abbreviation(unsigned u_version, bool b_ranges, const Functions &s_functions) {
    const uint8_t b_offset = u_version >= 4 ? FORM_SEC_OFFSET : FORM_DATA4;
    const bool b_children = !s_functions.symbols.empty();
    std::string str;
    auto attr = [&](uint8_t b_attr, uint8_t b_form) {
        str.push_back(static_cast<char>(b_attr));
        str.push_back(static_cast<char>(b_form));
    };
    attr(AB_UNIT, k_tag_compile_unit);
    str.push_back(b_children ? 1 : 0); /* DW_CHILDREN_yes or _no */
    attr(AT_STMT_LIST, b_offset);
    if (b_ranges) {
        attr(AT_RANGES, b_offset);
    } else {
        attr(AT_LOW_PC, FORM_ADDR);
        attr(AT_HIGH_PC, u_version >= 4 ? FORM_UDATA : FORM_ADDR);
    }
    attr(AT_NAME, FORM_STRP);
    attr(AT_COMP_DIR, FORM_STRP);
    attr(AT_PRODUCER, FORM_STRP);
    attr(AT_LANGUAGE, FORM_DATA2);
    attr(0, 0);
    if (b_children) {
        attr(AB_SUBPROGRAM, k_tag_subprogram);
        str.push_back(0);
        attr(AT_NAME, FORM_STRP);
        if (uint8_t b_external = s_functions.ExternalForm(u_version); b_external != 0)
            attr(AT_EXTERNAL, b_external);
        if (u_version > 2)
            attr(AT_TYPE, FORM_REF_UDATA); /* the unspecified type: the return type is not known */
        attr(AT_LOW_PC, FORM_ADDR);
        attr(AT_HIGH_PC, u_version >= 4 ? FORM_UDATA : FORM_ADDR);
        attr(0, 0);
        if (u_version > 2) {
            attr(AB_UNSPECIFIED_TYPE, k_tag_unspecified_type);
            str.push_back(0);
            attr(0, 0);
        }
    }
    str.push_back(0); /* the end of the table */
    return str;
}

/* each function's DIE, then the unspecified type they name (DWARF 3 on),
 * then the end of the unit's children */
void write_functions(Assembler *p_asm, unsigned u_version, const Functions &s_functions,
                     const std::vector<int32_t> &s_names, int32_t i_unit) {
    const int32_t i_no_type = LaterSymbol(p_asm);
    const uint8_t b_external = s_functions.ExternalForm(u_version);
    for (size_t i = 0; i < s_functions.symbols.size(); i++) {
        const int32_t i_sym = s_functions.symbols[i];
        const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
        const int32_t i_size = ExtraOf(p_asm, s_sym).i_size_expr;
        emit_number(p_asm, AB_SUBPROGRAM, 1);
        emit_symbol(p_asm, s_names[i], 4);
        if (b_external == FORM_FLAG)
            emit_number(p_asm, s_sym.b_binding == elf::STB_GLOBAL ? 1 : 0, 1);
        if (u_version > 2)
            emit_uleb_difference(p_asm, i_no_type, i_unit);
        emit_symbol(p_asm, i_sym, 8);
        /* a size that is no number is reported at its .size */
        const Place s_saved = p_asm->s_statement;
        p_asm->s_statement = ExtraOf(p_asm, s_sym).s_size_place;
        if (u_version >= 4)
            emit_uleb(p_asm, i_size);
        else
            EmitValue(p_asm, NewExpr(p_asm, X_ADD, SymbolExpr(p_asm, i_sym), i_size, 0), 8,
                      p_asm->s_statement, "debug information");
        p_asm->s_statement = s_saved;
    }
    if (u_version > 2) {
        DefineHere(p_asm, i_no_type);
        emit_number(p_asm, AB_UNSPECIFIED_TYPE, 1);
    }
    emit_number(p_asm, 0, 1);
}

/* a unit_length field: the bytes from after it to a label defined later */
int32_t begin_unit(Assembler *p_asm, int32_t *pi_end) {
    *pi_end = LaterSymbol(p_asm);
    int32_t i_after = LaterSymbol(p_asm);
    EmitValue(p_asm, SymbolDifference(p_asm, *pi_end, i_after), 4, Place(), "debug information");
    DefineHere(p_asm, i_after);
    return i_after;
}

void write_aranges(Assembler *p_asm, int32_t i_info, const std::vector<CodeRange> &s_ranges) {
    debug_section(p_asm, ".debug_aranges", 0, 4); /* tuples at two addresses' alignment */
    int32_t i_end = -1;
    begin_unit(p_asm, &i_end);
    emit_number(p_asm, 2, 2); /* version */
    emit_symbol(p_asm, i_info, 4);
    emit_raw(p_asm,
             std::string("\x08\x00\x00\x00\x00\x00", 6)); /* address size, segment size, padding to 16 */
    for (const CodeRange &s_range : s_ranges) {
        emit_symbol(p_asm, s_range.i_start, 8);
        EmitValue(p_asm, SymbolDifference(p_asm, s_range.i_end, s_range.i_start), 8, Place(),
                  "debug information");
    }
    emit_number(p_asm, 0, 8);
    emit_number(p_asm, 0, 8);
    DefineHere(p_asm, i_end);
}

/* the list DW_AT_ranges points at */
int32_t write_ranges(Assembler *p_asm, unsigned u_version, const std::vector<CodeRange> &s_ranges) {
    if (u_version >= 5) {
        debug_section(p_asm, ".debug_rnglists", 0, 0);
        int32_t i_end = -1;
        begin_unit(p_asm, &i_end);
        emit_number(p_asm, 5, 2);
        emit_raw(p_asm,
                 std::string("\x08\x00\x00\x00\x00\x00", 6)); /* address size, segment size, no offsets */
        int32_t i_list = HereSymbol(p_asm);
        for (const CodeRange &s_range : s_ranges) {
            emit_number(p_asm, k_rle_start_length, 1);
            emit_symbol(p_asm, s_range.i_start, 8);
            emit_uleb_difference(p_asm, s_range.i_end, s_range.i_start);
        }
        emit_number(p_asm, k_rle_end_of_list, 1);
        DefineHere(p_asm, i_end);
        return i_list;
    }
    debug_section(p_asm, ".debug_ranges", 0, 4); /* GNU as aligns it to two addresses */
    int32_t i_list = HereSymbol(p_asm);
    emit_number(p_asm, UINT64_MAX, 8); /* a base address selection: addresses are absolute */
    emit_number(p_asm, 0, 8);
    for (const CodeRange &s_range : s_ranges) {
        emit_symbol(p_asm, s_range.i_start, 8);
        emit_symbol(p_asm, s_range.i_end, 8);
    }
    emit_number(p_asm, 0, 8);
    emit_number(p_asm, 0, 8);
    return i_list;
}

/* the place a generated row describes: a macro's lines are the line that
 * calls the outermost macro */
Place row_place(const Assembler *p_asm) {
    Place s_place = p_asm->s_statement;
    for (int32_t i = s_place.i_caller; i >= 0; i = p_asm->callers[static_cast<size_t>(i)].i_caller)
        if (p_asm->caller_is_macro[static_cast<size_t>(i)] != 0)
            s_place = p_asm->callers[static_cast<size_t>(i)];
    return s_place;
}

uint32_t generated_file(Assembler *p_asm, std::string_view s_name, const Place &s_place) {
    LineInfo &s_lines = p_asm->s_lines;
    for (size_t i = 0; i < s_lines.generated_names.size(); i++)
        if (s_lines.generated_names[i] == s_name)
            return static_cast<uint32_t>(i + 1);
    s_lines.generated_names.emplace_back(s_name);
    auto u_number = static_cast<uint32_t>(s_lines.generated_names.size());
    AddLineFile(p_asm, s_place, u_number, false, s_lines.generated_names.back(), std::string(), LineFile());
    return u_number;
}

} // namespace

void GenerateLineRow(Assembler *p_asm) {
    LineInfo &s_lines = p_asm->s_lines;
    if (!IsCodeSection(p_asm->sections[p_asm->parts[p_asm->u_part].u_section]))
        return;
    Place s_place = row_place(p_asm);
    std::string_view s_name;
    uint32_t u_line = LogicalLine(p_asm, s_place.u_file, s_place.u_line, &s_name);
    if (u_line == s_lines.u_last_line && s_name == s_lines.s_last_name)
        return;
    s_lines.u_last_line = u_line;
    s_lines.s_last_name = s_name;
    LineRow s_row;
    s_row.u_file = generated_file(p_asm, s_name, s_place);
    s_row.u_line = u_line;
    s_row.s_place = s_place;
    s_lines.s_current = s_row;
    EmitPendingRow(p_asm);
}

void DropGeneratedLines(Assembler *p_asm) {
    LineInfo &s_lines = p_asm->s_lines;
    s_lines.b_generate = false;
    /* GNU as keeps the sections the rows were in: the unit still covers
       them, with no rows */
    for (LineSequence &s_sequence : s_lines.sequences)
        s_sequence.s_rows.clear();
    s_lines.files.clear();
    s_lines.dirs.clear();
    s_lines.dir_set.clear();
    s_lines.generated_names.clear();
    s_lines.s_current = LineRow();
}

void WriteGeneratedDebugInfo(Assembler *p_asm, unsigned u_version) {
    LineInfo &s_lines = p_asm->s_lines;
    uint32_t u_saved = p_asm->u_part;
    std::vector<CodeRange> s_ranges;
    for (const LineSequence &s_sequence : s_lines.sequences)
        s_ranges.push_back(
            {label_at(p_asm, s_sequence.u_section, false), label_at(p_asm, s_sequence.u_section, true)});
    const bool b_ranges = s_ranges.size() > 1;

    debug_section(p_asm, ".debug_info", 0, 0);
    int32_t i_info = HereSymbol(p_asm);
    debug_section(p_asm, ".debug_abbrev", 0, 0);
    int32_t i_abbrev = HereSymbol(p_asm);
    const Functions s_functions = unit_functions(p_asm);
    emit_raw(p_asm, abbreviation(u_version, b_ranges, s_functions));
    write_aranges(p_asm, i_info, s_ranges);

    debug_section(p_asm, ".debug_str", SECF_MERGE | SECF_STRINGS, 0);
    int32_t i_strings[3];
    const std::string str_strings[3] = {unit_name(s_lines), WorkingDirectory(), "qelasm " QEL64_ASM_VERSION};
    for (int i = 0; i < 3; i++) {
        i_strings[i] = HereSymbol(p_asm);
        EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str_strings[i].c_str()),
                  str_strings[i].size() + 1);
    }
    std::vector<int32_t> s_names;
    for (int32_t i_sym : s_functions.symbols) {
        s_names.push_back(HereSymbol(p_asm));
        const std::string_view s_name = p_asm->symbols[static_cast<size_t>(i_sym)].s_name;
        EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(s_name.data()), s_name.size());
        emit_number(p_asm, 0, 1);
    }
    int32_t i_list = b_ranges ? write_ranges(p_asm, u_version, s_ranges) : -1;

    debug_section(p_asm, ".debug_info", 0, 0);
    int32_t i_end = -1;
    begin_unit(p_asm, &i_end);
    emit_number(p_asm, u_version, 2);
    if (u_version >= 5) {
        emit_raw(p_asm, std::string("\x01\x08", 2)); /* DW_UT_compile, address size */
        emit_symbol(p_asm, i_abbrev, 4);
    } else {
        emit_symbol(p_asm, i_abbrev, 4);
        emit_number(p_asm, 8, 1);
    }
    emit_number(p_asm, AB_UNIT, 1);
    emit_symbol(p_asm, s_lines.i_line_start, 4);
    if (b_ranges) {
        emit_symbol(p_asm, i_list, 4);
    } else {
        emit_symbol(p_asm, s_ranges[0].i_start, 8);
        if (u_version >= 4)
            emit_uleb_difference(p_asm, s_ranges[0].i_end, s_ranges[0].i_start);
        else
            emit_symbol(p_asm, s_ranges[0].i_end, 8);
    }
    for (int32_t i_string : i_strings)
        emit_symbol(p_asm, i_string, 4);
    emit_number(p_asm, k_lang_mips_assembler, 2);
    if (!s_functions.symbols.empty())
        write_functions(p_asm, u_version, s_functions, s_names, i_info);
    DefineHere(p_asm, i_end);
    p_asm->u_part = u_saved;
}

/* ---- Line markers ------------------------------------------------------------------ */

bool NoteLineMarker(Assembler *p_asm, uint32_t u_file, uint32_t u_at, std::string_view s_text) {
    size_t i = 1; /* after the '#' */
    auto skip_space = [&]() {
        while (i < s_text.size() && (s_text[i] == ' ' || s_text[i] == '\t'))
            i++;
    };
    skip_space();
    if (i >= s_text.size() || !std::isdigit(static_cast<unsigned char>(s_text[i])))
        return false;
    uint64_t u_line = 0;
    while (i < s_text.size() && std::isdigit(static_cast<unsigned char>(s_text[i]))) {
        u_line = u_line * 10 + static_cast<uint64_t>(s_text[i++] - '0');
        if (u_line > UINT32_MAX)
            return false;
    }
    skip_space();
    /* GNU as takes a number alone as a comment */
    if (i >= s_text.size() || s_text[i] != '"')
        return false;
    size_t i_close = s_text.find('"', i + 1);
    if (i_close == std::string_view::npos)
        return false;
    std::string_view s_name = s_text.substr(i + 1, i_close - i - 1);
    i = i_close + 1;
    /* the preprocessor's flags: 1 a file entered, 2 one returned to, 3 a
       system header, 4 extern "C" */
    for (;;) {
        skip_space();
        if (i >= s_text.size())
            break;
        if (!std::isdigit(static_cast<unsigned char>(s_text[i])))
            return false;
        while (i < s_text.size() && std::isdigit(static_cast<unsigned char>(s_text[i])))
            i++;
    }
    p_asm->marker_names.emplace_back(s_name);
    auto u_name = static_cast<uint32_t>(p_asm->marker_names.size() - 1);
    p_asm->files[u_file].line_markers.push_back({u_at, static_cast<uint32_t>(u_line), u_name});
    return true;
}

uint32_t LogicalLine(const Assembler *p_asm, uint32_t u_file, uint32_t u_line, std::string_view *ps_name) {
    const SourceFile &s_file = p_asm->files[u_file];
    *ps_name = s_file.str_name;
    const std::vector<LineMarker> &s_markers = s_file.line_markers;
    auto it = std::upper_bound(s_markers.begin(), s_markers.end(), u_line,
                               [](uint32_t u, const LineMarker &s_marker) { return u <= s_marker.u_at; });
    if (it == s_markers.begin())
        return u_line;
    const LineMarker &s_marker = *(it - 1);
    *ps_name = p_asm->marker_names[s_marker.u_name];
    return s_marker.u_line + (u_line - s_marker.u_at - 1);
}

} // namespace qelasm
