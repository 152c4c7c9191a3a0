/* test_objects.cpp - the reader of relocatable ELF64 objects as a linker
 * sees them, and the comparison of two of them (test_objects.h). Every
 * field is read through bounds-checked copies: the objects under test may
 * be broken, and a broken one must read as an error, not a crash. */
#include "test_objects.h"

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace qel64obj {
namespace {

/* clang-format off */
const char *const k_reloc_names[] = {
    "R_X86_64_NONE",      "R_X86_64_64",        "R_X86_64_PC32",         "R_X86_64_GOT32",
    "R_X86_64_PLT32",     "R_X86_64_COPY",      "R_X86_64_GLOB_DAT",     "R_X86_64_JUMP_SLOT",
    "R_X86_64_RELATIVE",  "R_X86_64_GOTPCREL",  "R_X86_64_32",           "R_X86_64_32S",
    "R_X86_64_16",        "R_X86_64_PC16",      "R_X86_64_8",            "R_X86_64_PC8",
    "R_X86_64_DTPMOD64",  "R_X86_64_DTPOFF64",  "R_X86_64_TPOFF64",      "R_X86_64_TLSGD",
    "R_X86_64_TLSLD",     "R_X86_64_DTPOFF32",  "R_X86_64_GOTTPOFF",     "R_X86_64_TPOFF32",
    "R_X86_64_PC64",      "R_X86_64_GOTOFF64",  "R_X86_64_GOTPC32",      "R_X86_64_GOT64",
    "R_X86_64_GOTPCREL64","R_X86_64_GOTPC64",   "R_X86_64_GOTPLT64",     "R_X86_64_PLTOFF64",
    "R_X86_64_SIZE32",    "R_X86_64_SIZE64",    "R_X86_64_GOTPC32_TLSDESC", "R_X86_64_TLSDESC_CALL",
    "R_X86_64_TLSDESC",   "R_X86_64_IRELATIVE", "R_X86_64_RELATIVE64",   "R_X86_64_37",
    "R_X86_64_38",        "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
};

// Pairs a value with its printed name, for ELF constants that are sparse or single bits and so
// cannot index an array as the relocation types do.
struct Named {
    uint32_t u_value;
    const char *pstr_name;
};
// Symbol, string and relocation tables are absent because ReadObject never passes them to
// SectionText. A type not listed here prints as its hex number.
const Named k_section_types[] = {
    {SHT_PROGBITS, "PROGBITS"},     {SHT_NOBITS, "NOBITS"},         {SHT_NOTE, "NOTE"},
    {SHT_INIT_ARRAY, "INIT_ARRAY"}, {SHT_FINI_ARRAY, "FINI_ARRAY"}, {SHT_PREINIT_ARRAY, "PREINIT_ARRAY"},
    {SHT_GROUP, "GROUP"},           {SHT_X86_64_UNWIND, "X86_64_UNWIND"},
};
/* readelf's letters. */
const Named k_section_flags[] = {
    {SHF_WRITE, "W"}, {SHF_ALLOC, "A"},      {SHF_EXECINSTR, "X"}, {SHF_MERGE, "M"},
    {SHF_STRINGS, "S"}, {SHF_INFO_LINK, "I"}, {SHF_LINK_ORDER, "L"}, {SHF_OS_NONCONFORMING, "O"},
    {SHF_GROUP, "G"}, {SHF_TLS, "T"},        {SHF_COMPRESSED, "C"}, {SHF_EXCLUDE, "E"},
};
// In this array and the next two the position is the ELF number itself (STB_LOCAL is 0, STB_WEAK
// is 2), so entries must not be reordered or dropped.
const char *const k_bindings[] = {"LOCAL", "GLOBAL", "WEAK"};
const char *const k_symbol_types[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION", "FILE", "COMMON", "TLS"};
// The visibility is the low two bits of st_other, so these four entries cover every value.
const char *const k_visibilities[] = {"DEFAULT", "INTERNAL", "HIDDEN", "PROTECTED"};
/* clang-format on */

std::string Number(uint64_t u_value) {
    char b_text[32];
    std::snprintf(b_text, sizeof b_text, "0x%llx", static_cast<unsigned long long>(u_value));
    return b_text;
}

/* An offset in a key: padded, so that keys sort by offset. */
std::string Offset(uint64_t u_value) {
    char b_text[32];
    // Without the padding 0x100 would sort before 0x20 as text; padded, 0x000020 comes before
    // 0x000100.
    std::snprintf(b_text, sizeof b_text, "0x%06llx", static_cast<unsigned long long>(u_value));
    return b_text;
}

// Prints an addend with its sign always shown, so it can be put straight after a name: -4 gives
// "-0x4" and 0 gives "+0x0". Negating in unsigned arithmetic keeps the lowest int64_t value
// defined, where a signed negation would overflow.
std::string Signed(int64_t i_value) {
    return i_value < 0 ? "-" + Number(0 - static_cast<uint64_t>(i_value))
                       : "+" + Number(static_cast<uint64_t>(i_value));
}

// Linear search by value. An unknown value falls through to its hex form, so two objects with
// different unknown values still compare as different.
std::string NameOf(const Named *p_table, size_t i_count, uint32_t u_value) {
    for (size_t i = 0; i < i_count; i++)
        if (p_table[i].u_value == u_value)
            return p_table[i].pstr_name;
    return Number(u_value);
}

// The array length is deduced as N, so the bound follows the table when entries are added. A value
// past the end prints as a number: symbol type 10 gives "0xa".
template <size_t N> std::string Indexed(const char *const (&table)[N], unsigned u_value) {
    return u_value < N ? table[u_value] : Number(u_value);
}

// Letters come out in table order whatever the bit order, so equal flags give equal text:
// SHF_ALLOC with SHF_EXECINSTR is "AX", and no flags at all is "-".
std::string FlagLetters(uint64_t u_flags) {
    std::string str_letters;
    for (const Named &s_flag : k_section_flags)
        if ((u_flags & s_flag.u_value) != 0) {
            str_letters += s_flag.pstr_name;
            // Each bit that got a letter is cleared, so what is left after the loop is exactly the
            // bits without a name; they are printed as one hex number after a "+".
            u_flags &= ~static_cast<uint64_t>(s_flag.u_value);
        }
    if (u_flags != 0)
        str_letters += "+" + Number(u_flags);
    return str_letters.empty() ? "-" : str_letters;
}

/* The file's bytes and checked reads from them. */
class Reader {
  public:
    explicit Reader(const std::string &str_bytes) : m_bytes(str_bytes) {}

    // Copies a T out of the file, or returns false and leaves *p_out untouched when it does not
    // fit.
    template <typename T> bool At(uint64_t u_offset, T *p_out) const {
        // Subtracting after the first test avoids the wrap that u_offset + sizeof(T) could suffer
        // with a huge offset. In a 64-byte file, 8 bytes at offset 60 fail because 64 - 60 is 4.
        if (u_offset > m_bytes.size() || m_bytes.size() - u_offset < sizeof(T))
            return false;
        // The offset comes from the file and may not be aligned for T, so the bytes are copied and
        // not read through a cast pointer.
        std::memcpy(p_out, m_bytes.data() + u_offset, sizeof(T));
        return true;
    }
    // The same wrap-free test as in At, for a size known only at run time. A zero-sized range that
    // starts exactly at the end of the file passes.
    bool Range(uint64_t u_offset, uint64_t u_size) const {
        return u_offset <= m_bytes.size() && m_bytes.size() - u_offset >= u_size;
    }
    // The caller must have checked the range first: substr throws when the offset is past the end
    // and silently shortens a size that is too large.
    std::string Bytes(uint64_t u_offset, uint64_t u_size) const {
        return m_bytes.substr(static_cast<size_t>(u_offset), static_cast<size_t>(u_size));
    }
    /* A NUL-terminated string at u_index of a string table; false when it
     * runs off the table. */
    bool String(const Elf64_Shdr &s_table, uint64_t u_index, std::string *pstr_out) const {
        // sh_size is the first index past the table, so an empty table has no valid index, not
        // even 0.
        if (u_index >= s_table.sh_size)
            return false;
        const uint64_t u_at = s_table.sh_offset + u_index, u_end = s_table.sh_offset + s_table.sh_size;
        for (uint64_t u = u_at; u < u_end; u++)
            if (m_bytes[static_cast<size_t>(u)] == '\0') {
                *pstr_out = m_bytes.substr(static_cast<size_t>(u_at), static_cast<size_t>(u - u_at));
                return true;
            }
        return false;
    }

  private:
    // A reference, not a copy: the string given to the constructor must outlive the Reader.
    const std::string &m_bytes;
};

// The parsed tables, filled in stages by ReadSections, ReadSymbols and MakeKeys. The section
// vectors share the section header index and the symbol vectors share the symbol index; entry 0 of
// each is ELF's reserved null entry.
struct Object {
    std::vector<Elf64_Shdr> v_headers;
    std::vector<std::string> v_names; /* of each section */
    std::vector<std::string> v_keys;  /* of each section: its name, its group's signature, a repeat number */
    // Stays empty when the object has no symbol table, so the later bounds checks against its size
    // reject any group signature or relocation symbol.
    std::vector<Elf64_Sym> v_symbols;
    std::vector<std::string> v_symbol_names;
};

// Returns false so that a reader can record the reason and leave in one statement.
bool Fail(ObjectView *p_view, const std::string &str_why) {
    p_view->b_ok = false;
    p_view->str_error = str_why;
    return false;
}

// Loads all section headers, then the names. Names need a second pass because the table that holds
// them can come anywhere in header order.
bool ReadSections(const Reader &s_file, const Elf64_Ehdr &s_header, Object *p_obj, ObjectView *p_view) {
    if (s_header.e_shentsize != sizeof(Elf64_Shdr))
        return Fail(p_view, "e_shentsize is " + std::to_string(s_header.e_shentsize));
    if (s_header.e_shnum == 0 || s_header.e_shstrndx >= s_header.e_shnum)
        return Fail(p_view, "no section header table or e_shstrndx out of it");
    p_obj->v_headers.resize(s_header.e_shnum);
    for (size_t i = 0; i < s_header.e_shnum; i++) {
        Elf64_Shdr &s_sec = p_obj->v_headers[i];
        if (!s_file.At(s_header.e_shoff + i * sizeof(Elf64_Shdr), &s_sec))
            return Fail(p_view, "section header " + std::to_string(i) + " lies outside the file");
        // SHT_NOBITS sections take no space in the file, so their size says nothing about file
        // bounds. Header 0 describes no section and is left out too.
        if (s_sec.sh_type != SHT_NOBITS && i != 0 && !s_file.Range(s_sec.sh_offset, s_sec.sh_size))
            return Fail(p_view, "section " + std::to_string(i) + "'s bytes lie outside the file");
        // Checked here once for every section, so later code can index the section vectors with
        // sh_link directly.
        if (s_sec.sh_link >= s_header.e_shnum)
            return Fail(p_view, "section " + std::to_string(i) + "'s sh_link is out of range");
    }
    const Elf64_Shdr &s_names = p_obj->v_headers[s_header.e_shstrndx];
    p_obj->v_names.resize(s_header.e_shnum);
    // Starts at 1: the null section keeps an empty name.
    for (size_t i = 1; i < s_header.e_shnum; i++)
        if (!s_file.String(s_names, p_obj->v_headers[i].sh_name, &p_obj->v_names[i]))
            return Fail(p_view, "section " + std::to_string(i) + "'s name is outside .shstrtab");
    return true;
}

// Finds the symbol table and loads its symbols with their names. An object without one is accepted
// and leaves both symbol vectors empty.
bool ReadSymbols(const Reader &s_file, Object *p_obj, ObjectView *p_view) {
    // 0 can mean "none found" because the search starts at section 1.
    size_t i_symtab = 0;
    for (size_t i = 1; i < p_obj->v_headers.size(); i++)
        if (p_obj->v_headers[i].sh_type == SHT_SYMTAB) {
            if (i_symtab != 0)
                return Fail(p_view, "two symbol tables");
            i_symtab = i;
        }
    if (i_symtab == 0)
        return true;
    const Elf64_Shdr &s_tab = p_obj->v_headers[i_symtab];
    const Elf64_Shdr &s_strings = p_obj->v_headers[s_tab.sh_link];
    if (s_tab.sh_entsize != sizeof(Elf64_Sym) || s_tab.sh_size % sizeof(Elf64_Sym) != 0)
        return Fail(p_view, ".symtab's entry size is not that of Elf64_Sym");
    if (s_strings.sh_type != SHT_STRTAB)
        return Fail(p_view, ".symtab's sh_link is no string table");
    // Exact, since the remainder was checked above: a table of 72 bytes with 24-byte entries holds
    // 3 symbols.
    const size_t i_count = static_cast<size_t>(s_tab.sh_size / sizeof(Elf64_Sym));
    if (s_tab.sh_info > i_count)
        return Fail(p_view, ".symtab's sh_info passes its end");
    p_obj->v_symbols.resize(i_count);
    p_obj->v_symbol_names.resize(i_count);
    for (size_t i = 0; i < i_count; i++) {
        Elf64_Sym &s_sym = p_obj->v_symbols[i];
        // The result can be ignored: ReadSections has checked that this table's bytes lie in the
        // file, and i_count stays within its size.
        s_file.At(s_tab.sh_offset + i * sizeof(Elf64_Sym), &s_sym);
        if (!s_file.String(s_strings, s_sym.st_name, &p_obj->v_symbol_names[i]))
            return Fail(p_view, "symbol " + std::to_string(i) + "'s name is outside .strtab");
        const bool b_local = ELF64_ST_BIND(s_sym.st_info) == STB_LOCAL;
        // ELF puts all local symbols first, and sh_info is the index of the first non-local one.
        // With sh_info 3, symbols 0 to 2 must be local and symbol 3 onwards must not be; linkers
        // rely on this split.
        if (b_local != (i < s_tab.sh_info))
            return Fail(p_view, "symbol " + std::to_string(i) + " '" + p_obj->v_symbol_names[i] + "' is " +
                                    (b_local ? "local after" : "not local before") +
                                    " .symtab's first non-local (sh_info " + std::to_string(s_tab.sh_info) +
                                    ")");
        // Indexes from SHN_LORESERVE up are special values such as SHN_ABS and SHN_COMMON, not
        // sections, so they are not held against the header count.
        if (s_sym.st_shndx != SHN_UNDEF && s_sym.st_shndx < SHN_LORESERVE &&
            s_sym.st_shndx >= p_obj->v_headers.size())
            return Fail(p_view, "symbol " + std::to_string(i) + "'s section is out of range");
    }
    return true;
}

/* Group members take their group's signature into their key; names that
 * still repeat take a number in header order. */
bool MakeKeys(const Reader &s_file, Object *p_obj, ObjectView *p_view,
              std::map<size_t, std::string> *pv_signatures) {
    const size_t i_count = p_obj->v_headers.size();
    std::vector<std::string> v_group(i_count);
    for (size_t i = 1; i < i_count; i++) {
        const Elf64_Shdr &s_sec = p_obj->v_headers[i];
        if (s_sec.sh_type != SHT_GROUP)
            continue;
        // sh_info of a group section is the index of its signature symbol, which is why
        // ReadSymbols has to run before this function.
        if (s_sec.sh_info >= p_obj->v_symbols.size())
            return Fail(p_view, "group " + p_obj->v_names[i] + "'s signature is no symbol");
        const std::string &str_signature = p_obj->v_symbol_names[s_sec.sh_info];
        (*pv_signatures)[i] = str_signature;
        // The first 4-byte word of a group holds its flags, so members start at offset 4. A
        // 12-byte group therefore has two members, at offsets 4 and 8.
        for (uint64_t u = 4; u + 4 <= s_sec.sh_size; u += 4) {
            uint32_t u_member = 0;
            s_file.At(s_sec.sh_offset + u, &u_member);
            // Rejecting bad members here lets ReadObject look up their keys later without another
            // check.
            if (u_member == 0 || u_member >= i_count)
                return Fail(p_view,
                            "group " + p_obj->v_names[i] + " names section " + std::to_string(u_member));
            v_group[u_member] = str_signature;
        }
    }
    std::map<std::string, int> v_seen;
    p_obj->v_keys.resize(i_count);
    for (size_t i = 1; i < i_count; i++) {
        std::string str_key = p_obj->v_names[i];
        if (!v_group[i].empty())
            str_key += " [" + v_group[i] + "]";
        // The count is taken before the suffix is added, and the first holder of a key gets none.
        // Three plain sections named ".text" become ".text", ".text#2" and ".text#3".
        const int i_repeat = v_seen[str_key]++;
        if (i_repeat > 0)
            str_key += "#" + std::to_string(i_repeat + 1);
        p_obj->v_keys[i] = str_key;
    }
    return true;
}

// Describes a section by what a linker acts on. Header indexes are left out, and a linked section
// is given by its key, so two objects that number their sections differently can still match.
// MakeKeys must have run.
std::string SectionText(const Object &s_obj, size_t i_sec) {
    const Elf64_Shdr &s_sec = s_obj.v_headers[i_sec];
    std::string str_text = "type=" + NameOf(k_section_types, std::size(k_section_types), s_sec.sh_type) +
                           " flags=" + FlagLetters(s_sec.sh_flags) + " align=" + Number(s_sec.sh_addralign) +
                           " entsize=" + Number(s_sec.sh_entsize) + " size=" + Number(s_sec.sh_size);
    // For SHF_LINK_ORDER, sh_link names the section whose place in the output this one follows.
    // Index 0 has an empty key, hence the explicit "(none)".
    if ((s_sec.sh_flags & SHF_LINK_ORDER) != 0)
        str_text += " link=" + (s_sec.sh_link != 0 ? s_obj.v_keys[s_sec.sh_link] : std::string("(none)"));
    return str_text;
}

/* The distinct NUL-terminated strings of a section, as a linker merges
 * them. */
std::string Strings(const std::string &str_bytes) {
    // The set drops duplicates and sorts, so neither order nor repetition counts: the bytes of
    // "b", "a", "b" with their NULs give "a" "b".
    std::set<std::string> v_strings;
    size_t i_start = 0;
    while (i_start < str_bytes.size()) {
        size_t i_end = str_bytes.find('\0', i_start);
        // A last string without its NUL runs to the end of the section and is still kept.
        if (i_end == std::string::npos)
            i_end = str_bytes.size();
        // Empty strings, from a leading NUL or from padding, are skipped.
        if (i_end > i_start)
            v_strings.insert(str_bytes.substr(i_start, i_end - i_start));
        i_start = i_end + 1;
    }
    std::string str_out;
    for (const std::string &str : v_strings)
        str_out += " \"" + str + "\"";
    return str_out;
}

std::string SectionOfSymbol(const Object &s_obj, const Elf64_Sym &s_sym) {
    switch (s_sym.st_shndx) {
    case SHN_UNDEF:
        return "UND";
    case SHN_ABS:
        return "ABS";
    case SHN_COMMON:
        return "COMMON";
    default:
        // Reserved indexes without a case above are normally past the last key and print as a
        // number.
        return s_sym.st_shndx < s_obj.v_keys.size() ? s_obj.v_keys[s_sym.st_shndx] : Number(s_sym.st_shndx);
    }
}

// Describes what a relocation points at, so that two assemblers' choices of symbol compare equal
// where they mean the same place. u_symbol must already be checked against the symbol count.
std::string Target(const Object &s_obj, uint32_t u_symbol, int64_t i_addend) {
    if (u_symbol == 0)
        return "(no symbol)" + Signed(i_addend);
    const Elf64_Sym &s_sym = s_obj.v_symbols[u_symbol];
    const bool b_local = ELF64_ST_BIND(s_sym.st_info) == STB_LOCAL;
    // Non-local names are part of the object's interface and are kept. Undefined and common
    // symbols have no section here to stand in for the name.
    if (!b_local || s_sym.st_shndx == SHN_UNDEF || s_sym.st_shndx == SHN_COMMON)
        return s_obj.v_symbol_names[u_symbol] + Signed(i_addend);
    const std::string str_section = SectionOfSymbol(s_obj, s_sym);
    const bool b_merge = s_sym.st_shndx < s_obj.v_headers.size() &&
                         (s_obj.v_headers[s_sym.st_shndx].sh_flags & SHF_MERGE) != 0;
    // A linker moves the pieces of a mergeable section separately, so the symbol's value and the
    // addend are not interchangeable there and are shown apart, as in ".rodata.str1.1:[0x10]-0x4".
    if (b_merge)
        return str_section + ":[" + Number(s_sym.st_value) + "]" + Signed(i_addend);
    // Elsewhere only the sum matters: a local symbol at 0x10 in .rodata with addend -4 gives
    // ".rodata+0xc", the same as the section symbol with addend 0xc.
    return str_section + Signed(static_cast<int64_t>(s_sym.st_value) + i_addend);
}

// Adds one entry for the relocation section itself and one for each relocation, keyed by target
// section and offset. The order of the records in the table thus matters only between those at the
// same offset.
bool ReadRelocations(const Reader &s_file, const Object &s_obj, size_t i_sec, ObjectView *p_view) {
    const Elf64_Shdr &s_sec = s_obj.v_headers[i_sec];
    if (s_sec.sh_type == SHT_REL)
        return Fail(p_view, s_obj.v_names[i_sec] + " is SHT_REL: x86-64 objects use SHT_RELA");
    if (s_sec.sh_entsize != sizeof(Elf64_Rela) || s_sec.sh_size % sizeof(Elf64_Rela) != 0)
        return Fail(p_view, s_obj.v_names[i_sec] + "'s entry size is not that of Elf64_Rela");
    if (s_sec.sh_info == 0 || s_sec.sh_info >= s_obj.v_headers.size())
        return Fail(p_view, s_obj.v_names[i_sec] + "'s sh_info names no section");
    if (s_obj.v_headers[s_sec.sh_link].sh_type != SHT_SYMTAB)
        return Fail(p_view, s_obj.v_names[i_sec] + "'s sh_link is not the symbol table");
    const std::string &str_target = s_obj.v_keys[s_sec.sh_info];
    const Elf64_Shdr &s_target = s_obj.v_headers[s_sec.sh_info];
    p_view->v_entries["section " + s_obj.v_keys[i_sec]] =
        "relocations of " + str_target + " flags=" + FlagLetters(s_sec.sh_flags);
    for (uint64_t u = 0; u < s_sec.sh_size; u += sizeof(Elf64_Rela)) {
        Elf64_Rela s_rela;
        s_file.At(s_sec.sh_offset + u, &s_rela);
        const uint32_t u_symbol = ELF64_R_SYM(s_rela.r_info), u_type = ELF64_R_TYPE(s_rela.r_info);
        // Target indexes the symbol vector unchecked, so this test must come before it.
        if (u_symbol >= s_obj.v_symbols.size())
            return Fail(p_view, s_obj.v_names[i_sec] + " names symbol " + std::to_string(u_symbol));
        if (s_target.sh_type != SHT_NOBITS && s_rela.r_offset >= s_target.sh_size)
            return Fail(p_view,
                        s_obj.v_names[i_sec] + " has an offset past its section: " + Number(s_rela.r_offset));
        std::string str_key = "reloc " + str_target + "+" + Offset(s_rela.r_offset);
        // Several relocations may apply to one offset. Keys are tried until one is free, so the
        // second gets "#2" and the third "#3", in table order.
        for (int i_repeat = 2; p_view->v_entries.count(str_key) != 0; i_repeat++)
            str_key = "reloc " + str_target + "+" + Offset(s_rela.r_offset) + "#" + std::to_string(i_repeat);
        p_view->v_entries[str_key] =
            Indexed(k_reloc_names, u_type) + " " + Target(s_obj, u_symbol, s_rela.r_addend);
    }
    return true;
}

// Lists the symbols other objects can see. Locals are left out: their names and number may differ
// freely, and where relocations use them Target has described them.
void ReadSymbolEntries(const Object &s_obj, ObjectView *p_view) {
    for (size_t i = 1; i < s_obj.v_symbols.size(); i++) {
        const Elf64_Sym &s_sym = s_obj.v_symbols[i];
        if (ELF64_ST_BIND(s_sym.st_info) == STB_LOCAL)
            continue;
        std::string str_key = "symbol " + s_obj.v_symbol_names[i];
        if (p_view->v_entries.count(str_key) != 0)
            str_key += " (again)";
        // For a common symbol st_value holds the required alignment, not an address or offset.
        const std::string str_value = s_sym.st_shndx == SHN_COMMON ? " align=" : " value=";
        p_view->v_entries[str_key] = Indexed(k_bindings, ELF64_ST_BIND(s_sym.st_info)) + " " +
                                     Indexed(k_symbol_types, ELF64_ST_TYPE(s_sym.st_info)) + " " +
                                     Indexed(k_visibilities, ELF64_ST_VISIBILITY(s_sym.st_other)) + " " +
                                     SectionOfSymbol(s_obj, s_sym) + str_value + Number(s_sym.st_value) +
                                     " size=" + Number(s_sym.st_size);
    }
}

std::string Hex(const std::string &str_bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string str_out;
    // unsigned char keeps bytes from 0x80 up positive; as a negative char the shift would give a
    // negative index into digits.
    for (unsigned char c : str_bytes) {
        str_out += digits[c >> 4];
        str_out += digits[c & 15];
        str_out += ' ';
    }
    return str_out;
}

/* Where two section contents differ: the first offset and the bytes around
 * it on both sides. */
std::string BytesDifference(const std::string &str_a, const std::string &str_b, const char *pstr_a,
                            const char *pstr_b) {
    size_t i_at = 0;
    // Stops at the end of the shorter string, so if one is a prefix of the other the difference is
    // reported at the shorter one's length.
    while (i_at < str_a.size() && i_at < str_b.size() && str_a[i_at] == str_b[i_at])
        i_at++;
    // Shows up to 8 bytes before the difference without going below 0: a difference at 0x14 prints
    // 24 bytes from 0xc. i_from never passes either string's end, so both substr calls are valid.
    const size_t i_from = i_at >= 8 ? i_at - 8 : 0;
    return "bytes first differ at offset " + Number(i_at) + " (" + std::to_string(str_a.size()) + " and " +
           std::to_string(str_b.size()) + " bytes)\n      " + pstr_a + " from " + Number(i_from) + ": " +
           Hex(str_a.substr(i_from, 24)) + "\n      " + pstr_b + " from " + Number(i_from) + ": " +
           Hex(str_b.substr(i_from, 24));
}

} // namespace

// Turns an object into text entries and raw section contents that can be compared key by key. On
// an error it returns early with b_ok false and the reason; entries gathered up to then may
// remain, so b_ok has to be checked first.
ObjectView ReadObject(const std::string &str_bytes) {
    ObjectView s_view;
    Reader s_file(str_bytes);
    Elf64_Ehdr s_header;
    if (!s_file.At(0, &s_header) || std::memcmp(s_header.e_ident, ELFMAG, SELFMAG) != 0) {
        Fail(&s_view, "no ELF header");
        return s_view;
    }
    if (s_header.e_ident[EI_CLASS] != ELFCLASS64 || s_header.e_type != ET_REL) {
        Fail(&s_view, "not an ELF64 relocatable object");
        return s_view;
    }
    s_view.v_entries["header"] =
        "class=" + Number(s_header.e_ident[EI_CLASS]) + " data=" + Number(s_header.e_ident[EI_DATA]) +
        " version=" + Number(s_header.e_ident[EI_VERSION]) + " osabi=" + Number(s_header.e_ident[EI_OSABI]) +
        " machine=" + Number(s_header.e_machine) + " flags=" + Number(s_header.e_flags) +
        " ehsize=" + Number(s_header.e_ehsize);
    Object s_obj;
    std::map<size_t, std::string> v_signatures;
    // The order is fixed: symbols need the section headers, and keys need the symbol names for
    // group signatures. The first failure stops the chain and keeps its message.
    if (!ReadSections(s_file, s_header, &s_obj, &s_view) || !ReadSymbols(s_file, &s_obj, &s_view) ||
        !MakeKeys(s_file, &s_obj, &s_view, &v_signatures))
        return s_view;
    for (size_t i = 1; i < s_obj.v_headers.size(); i++) {
        const Elf64_Shdr &s_sec = s_obj.v_headers[i];
        const std::string &str_key = s_obj.v_keys[i];
        switch (s_sec.sh_type) {
        case SHT_SYMTAB:
        case SHT_STRTAB:
            // The raw bytes of these tables depend on how symbols and names were numbered and laid
            // out. Their meaning enters the view through the names, symbol entries and
            // relocations.
            continue;
        case SHT_RELA:
        case SHT_REL:
            if (!ReadRelocations(s_file, s_obj, i, &s_view))
                return s_view;
            continue;
        case SHT_GROUP: {
            std::string str_text = SectionText(s_obj, i) + " signature=" + v_signatures[i] + " members";
            uint32_t u_word = 0;
            s_file.At(s_sec.sh_offset, &u_word);
            for (uint64_t u = 4; u + 4 <= s_sec.sh_size; u += 4) {
                uint32_t u_member = 0;
                s_file.At(s_sec.sh_offset + u, &u_member);
                // Members are listed by key, in the group's own order, so a different section
                // numbering does not show but a different member order does.
                str_text += " " + s_obj.v_keys[u_member];
            }
            s_view.v_entries["section " + str_key] = str_text + " group-flags=" + Number(u_word);
            continue;
        }
        default:
            break;
        }
        std::string str_text = SectionText(s_obj, i);
        // An SHT_NOBITS section has a size but no bytes in the file, so nothing may be read for
        // it.
        const std::string str_bytes =
            s_sec.sh_type == SHT_NOBITS ? std::string() : s_file.Bytes(s_sec.sh_offset, s_sec.sh_size);
        /* .comment is .ident's strings, merged by the linker. */
        if (s_obj.v_names[i] == ".comment")
            str_text = "type=" + NameOf(k_section_types, std::size(k_section_types), s_sec.sh_type) +
                       " flags=" + FlagLetters(s_sec.sh_flags) + " entsize=" + Number(s_sec.sh_entsize) +
                       " strings" + Strings(str_bytes);
        else if (s_sec.sh_type != SHT_NOBITS)
            s_view.v_contents[str_key] = str_bytes;
        // Every section that reaches this point gets an entry, including .comment and SHT_NOBITS
        // ones, which have no raw contents stored.
        s_view.v_entries["section " + str_key] = str_text;
    }
    ReadSymbolEntries(s_obj, &s_view);
    // Set only after every stage has succeeded.
    s_view.b_ok = true;
    return s_view;
}

// Returns an empty string when the views match, otherwise one report per difference. A view that
// failed to parse is reported by its error alone, the reference first, since its entries may be
// incomplete.
std::string CompareViews(const ObjectView &s_reference, const ObjectView &s_other, const char *pstr_reference,
                         const char *pstr_other) {
    if (!s_reference.b_ok)
        return std::string(pstr_reference) + "'s object: " + s_reference.str_error + "\n";
    if (!s_other.b_ok)
        return std::string(pstr_other) + "'s object: " + s_other.str_error + "\n";
    std::string str_out;
    for (const auto &[str_key, str_text] : s_reference.v_entries) {
        auto it = s_other.v_entries.find(str_key);
        if (it == s_other.v_entries.end())
            str_out += "  only in " + std::string(pstr_reference) + ": " + str_key + ": " + str_text + "\n";
        else if (it->second != str_text)
            str_out += "  " + str_key + ":\n      " + pstr_reference + ": " + str_text + "\n      " +
                       pstr_other + ": " + it->second + "\n";
    }
    // The first loop has already compared the shared keys, so this one looks only for keys the
    // reference lacks.
    for (const auto &[str_key, str_text] : s_other.v_entries)
        if (s_reference.v_entries.count(str_key) == 0)
            str_out += "  only in " + std::string(pstr_other) + ": " + str_key + ": " + str_text + "\n";
    // Contents present on one side only are skipped here, because the entry loops already report
    // the missing section or its changed type.
    for (const auto &[str_key, str_bytes] : s_reference.v_contents) {
        auto it = s_other.v_contents.find(str_key);
        if (it != s_other.v_contents.end() && it->second != str_bytes)
            str_out += "  section " + str_key + ": " +
                       BytesDifference(str_bytes, it->second, pstr_reference, pstr_other) + "\n";
    }
    return str_out;
}

// Both files are parsed before either result is examined; if both are broken, only the reference's
// error is shown.
std::string CompareObjects(const std::string &str_reference_path, const std::string &str_other_path,
                           const char *pstr_reference, const char *pstr_other) {
    return CompareViews(ReadObject(qel64test::ReadFile(str_reference_path)),
                        ReadObject(qel64test::ReadFile(str_other_path)), pstr_reference, pstr_other);
}

} // namespace qel64obj
