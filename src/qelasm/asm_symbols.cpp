/* asm_symbols.cpp - the symbol table: names to symbols, numeric local
 * labels.
 *
 * The table is open-addressed over a keyed hash (asm_hash.cpp), so names
 * cannot be chosen to collide; it stays at most half full, so a probe
 * sequence is short whatever the names. */
#include <algorithm>
#include <cstring>

#include "asm_impl.h"
#include "qel64_intel64_encoder_impl.h"

namespace qelasm {

bool IsNameStart(char c) {
    return Qel64_Intel64_Encoder_IsNameStart(c);
}

bool IsNameChar(char c) {
    return Qel64_Intel64_Encoder_IsNameChar(c);
}

bool WordIs(std::string_view s_text, std::string_view s_word) {
    if (s_text.size() != s_word.size())
        return false;
    for (size_t i = 0; i < s_text.size(); i++) {
        char c = s_text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != s_word[i])
            return false;
    }
    return true;
}

size_t Cursor::NameLength() const {
    if (AtEnd() || !IsNameStart(p[i_pos]))
        return 0;
    size_t i = i_pos + 1;
    while (i < i_end && IsNameChar(p[i]))
        i++;
    return i - i_pos;
}

namespace {

size_t find_slot(const Assembler *p_asm, std::string_view s_name, uint64_t u_hash) {
    size_t i_mask = p_asm->symbol_slots.size() - 1;
    const uint32_t u_tag = static_cast<uint32_t>(u_hash >> 32);
    for (size_t i_pos = u_hash & i_mask;; i_pos = (i_pos + 1) & i_mask) {
        const SymbolSlot &s_slot = p_asm->symbol_slots[i_pos];
        if (s_slot.i_sym < 0 ||
            (s_slot.u_tag == u_tag && p_asm->symbols[static_cast<size_t>(s_slot.i_sym)].s_name == s_name))
            return i_pos;
    }
}

uint64_t name_hash(std::string_view s_name) {
    return HashText(s_name.data(), s_name.size());
}

void grow(Assembler *p_asm) {
    std::vector<SymbolSlot> s_old(p_asm->symbol_slots.empty() ? 1024 : 2 * p_asm->symbol_slots.size());
    s_old.swap(p_asm->symbol_slots);
    for (const SymbolSlot &s_slot : s_old) {
        if (s_slot.i_sym < 0)
            continue;
        const std::string_view s_name = p_asm->symbols[static_cast<size_t>(s_slot.i_sym)].s_name;
        p_asm->symbol_slots[find_slot(p_asm, s_name, name_hash(s_name))] = s_slot;
    }
}

/* A name that ends in a decimal number: the name before it and the number
 * (at most 9 digits, no leading zero but in "0" itself: ".L01" and ".L1"
 * are two names); false for any other name. */
bool split_number(std::string_view s_name, std::string_view *ps_stem, uint32_t *pu_number) {
    const char *p = s_name.data();
    const size_t i_size = s_name.size();
    size_t i = i_size;
    /* the digits read from the last one back, each worth ten times the one
       after it; nine at most, so the number fits 32 bits */
    uint32_t u_number = 0, u_scale = 1;
    for (; i > 0; i--) {
        const unsigned u_digit = static_cast<unsigned char>(p[i - 1] - '0');
        if (u_digit >= 10)
            break;
        if (u_scale == 1000000000)
            return false;
        u_number += u_digit * u_scale;
        u_scale *= 10;
    }
    const size_t i_digits = i_size - i;
    if (i == 0 || i_digits == 0 || (i_digits > 1 && p[i] == '0'))
        return false;
    *ps_stem = s_name.substr(0, i);
    *pu_number = u_number;
    return true;
}

/* The index of a stem in Assembler::numbered, -1 none. */
int32_t stem_index(const Assembler *p_asm, std::string_view s_stem) {
    auto it = p_asm->stem_index.find(s_stem);
    return it == p_asm->stem_index.end() ? -1 : static_cast<int32_t>(it->second);
}

/* The same through the stems used last (a compiler's debug information
 * names a handful of stems over and over): a short compare in place of
 * the keyed hash. */
int32_t recent_stem_index(Assembler *p_asm, std::string_view s_stem) {
    RecentStems &s_recent = p_asm->s_recent_stems;
    const uint32_t u_key = RecentStems::Key(s_stem);
    for (size_t k = 0; k < RecentStems::kCount; k++)
        if (s_recent.u_keys[k] == u_key && s_recent.i_indexes[k] >= 0 && s_recent.s_stems[k] == s_stem)
            return s_recent.i_indexes[k];
    auto it = p_asm->stem_index.find(s_stem);
    int32_t i_stem = it == p_asm->stem_index.end() ? -1 : static_cast<int32_t>(it->second);
    if (i_stem >= 0) {
        s_recent.s_stems[s_recent.u_next] = it->first; /* the kept copy, not the source's */
        s_recent.u_keys[s_recent.u_next] = u_key;
        s_recent.i_indexes[s_recent.u_next] = i_stem;
        s_recent.u_next = (s_recent.u_next + 1) % RecentStems::kCount;
    }
    return i_stem;
}

/* The symbol of a name in either place, -1 none. b_split: the name ends in
 * a number (u_number) after a stem, whose index i_stem is -1 when no name
 * of the stem was filed yet. Such a name is in the hashed slots only when
 * its stem's array had no room for it (NumberedNames::b_spilled). */
int32_t find_named(const Assembler *p_asm, std::string_view s_name, bool b_split, int32_t i_stem,
                   uint32_t u_number) {
    if (b_split) {
        if (i_stem < 0)
            return -1;
        const NumberedNames &s_numbered = p_asm->numbered[static_cast<size_t>(i_stem)];
        if (u_number < s_numbered.by_number.size() && s_numbered.by_number[u_number] >= 0)
            return s_numbered.by_number[u_number];
        if (!s_numbered.b_spilled)
            return -1;
    }
    if (p_asm->symbol_slots.empty())
        return -1;
    return p_asm->symbol_slots[find_slot(p_asm, s_name, name_hash(s_name))].i_sym;
}

/* Files a new symbol under its number when its stem's array can hold it
 * within the budget of all the arrays (a few entries per symbol, so that
 * no choice of names makes them large); false when it belongs in the
 * slots instead. i_stem is the stem's index, -1 for a new stem. */
bool file_numbered(Assembler *p_asm, std::string_view s_stem, int32_t i_stem, uint32_t u_number,
                   int32_t i_sym) {
    if (i_stem < 0) {
        i_stem = static_cast<int32_t>(p_asm->numbered.size());
        p_asm->stem_index.emplace(s_stem, static_cast<uint32_t>(i_stem));
        p_asm->numbered.emplace_back();
    }
    std::vector<int32_t> &s_by_number = p_asm->numbered[static_cast<size_t>(i_stem)].by_number;
    if (u_number >= s_by_number.size()) {
        const size_t i_budget = 4 * p_asm->symbols.size() + 65536;
        const size_t i_others = p_asm->i_numbered_entries - s_by_number.size();
        size_t i_size = std::max<size_t>(u_number + 1, 2 * s_by_number.size());
        if (i_others + i_size > i_budget)
            i_size = static_cast<size_t>(u_number) + 1;
        if (i_others + i_size > i_budget) {
            p_asm->numbered[static_cast<size_t>(i_stem)].b_spilled = true;
            return false;
        }
        s_by_number.resize(i_size, -1);
        p_asm->i_numbered_entries = i_others + i_size;
    }
    s_by_number[u_number] = i_sym;
    return true;
}

} // namespace

int32_t LookupSymbol(const Assembler *p_asm, std::string_view s_name) {
    std::string_view s_stem;
    uint32_t u_number = 0;
    bool b_split = split_number(s_name, &s_stem, &u_number);
    int32_t i_stem = b_split ? stem_index(p_asm, s_stem) : -1;
    return find_named(p_asm, s_name, b_split, i_stem, u_number);
}

int32_t FindSymbol(Assembler *p_asm, std::string_view s_name) {
    std::string_view s_stem;
    uint32_t u_number = 0;
    bool b_split = split_number(s_name, &s_stem, &u_number);
    int32_t i_stem = b_split ? recent_stem_index(p_asm, s_stem) : -1;
    int32_t i_found = find_named(p_asm, s_name, b_split, i_stem, u_number);
    if (i_found >= 0)
        return i_found;
    int32_t i_sym = static_cast<int32_t>(p_asm->symbols.size());
    Symbol s_sym;
    /* the name outlives the source text, which may be given back */
    s_name = p_asm->names.Keep(s_name);
    s_sym.s_name = s_name;
    p_asm->symbols.push_back(s_sym);
    if (b_split && file_numbered(p_asm, s_name.substr(0, s_stem.size()), i_stem, u_number, i_sym))
        return i_sym;
    if (2 * (p_asm->u_slotted + 1) > p_asm->symbol_slots.size())
        grow(p_asm);
    uint64_t u_hash = name_hash(s_name);
    p_asm->symbol_slots[find_slot(p_asm, s_name, u_hash)] = {i_sym, static_cast<uint32_t>(u_hash >> 32)};
    p_asm->u_slotted++;
    return i_sym;
}

SymbolExtra &EditExtra(Assembler *p_asm, Symbol *p_sym) {
    if (p_sym->i_extra < 0) {
        p_sym->i_extra = static_cast<int32_t>(p_asm->symbol_extras.size());
        p_asm->symbol_extras.emplace_back();
    }
    return p_asm->symbol_extras[static_cast<size_t>(p_sym->i_extra)];
}

const SymbolExtra &ExtraOf(const Assembler *p_asm, const Symbol &s_sym) {
    static const SymbolExtra s_none;
    return s_sym.i_extra < 0 ? s_none : p_asm->symbol_extras[static_cast<size_t>(s_sym.i_extra)];
}

std::string_view KeepText(Assembler *p_asm, std::string str_text) {
    p_asm->texts.push_back(std::move(str_text));
    return p_asm->texts.back();
}

/* Instance k of numeric label N is the symbol "N\x02k", a name no source
 * can write (as GNU as names it "N^Bk"). */
static std::string local_name(uint64_t u_number, uint32_t u_instance) {
    return std::to_string(u_number) + '\x02' + std::to_string(u_instance);
}

std::string_view LocalLabelName(Assembler *p_asm, uint64_t u_number, bool b_forward) {
    uint32_t u_count = p_asm->local_counts[u_number];
    if (!b_forward && u_count == 0)
        return {};
    std::string str_name = local_name(u_number, b_forward ? u_count + 1 : u_count);
    int32_t i_sym = LookupSymbol(p_asm, str_name);
    if (i_sym >= 0)
        return p_asm->symbols[static_cast<size_t>(i_sym)].s_name;
    return KeepText(p_asm, std::move(str_name));
}

void DefineLocalLabel(Assembler *p_asm, uint64_t u_number, const Place &s_place) {
    std::string_view s_name = LocalLabelName(p_asm, u_number, true);
    p_asm->local_counts[u_number]++;
    DefineLabel(p_asm, s_name, s_place);
}

} // namespace qelasm
