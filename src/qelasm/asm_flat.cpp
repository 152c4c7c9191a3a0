/* asm_flat.cpp - the flat image and the listing, the messages, and the
 * whole-source entry point that runs every stage. */
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "asm_impl.h"
#include "qel64_intel64_asmfile.h"

namespace qelasm {

/* ---- Messages ---------------------------------------------------------------- */

namespace {

/* How many expansions a message names before the outermost. */
constexpr size_t k_notes_shown = 8;

/* A text given back as it was read is read again from its file for the
 * messages, once (a file that cannot be read shows no lines). */
void read_again(SourceFile *p_file) {
    p_file->b_read_again = true;
    p_file->str_storage.clear();
    p_file->s_line_starts.clear();
    if (FILE *fp = std::fopen(p_file->str_name.c_str(), "rb")) {
        char b_buffer[1 << 16];
        size_t i_got;
        while ((i_got = std::fread(b_buffer, 1, sizeof b_buffer, fp)) > 0)
            p_file->str_storage.append(b_buffer, i_got);
        std::fclose(fp);
    }
    p_file->s_text = p_file->str_storage;
}

/* The text of line u_line of a file, without its line end. */
std::string_view source_line(Assembler *p_asm, uint32_t u_file, uint32_t u_line) {
    if (u_file >= p_asm->files.size())
        return {};
    SourceFile &s_file = p_asm->files[u_file];
    if (s_file.b_given_back && !s_file.b_read_again)
        read_again(&s_file);
    if (s_file.s_line_starts.empty()) {
        s_file.s_line_starts.push_back(0);
        s_file.i_starts_scanned = 0;
    }
    for (size_t i = s_file.i_starts_scanned; i < s_file.s_text.size(); i++)
        if (s_file.s_text[i] == '\n')
            s_file.s_line_starts.push_back(static_cast<uint32_t>(i + 1));
    s_file.i_starts_scanned = s_file.s_text.size();
    if (u_line == 0 || u_line > s_file.s_line_starts.size())
        return {};
    size_t i_start = s_file.s_line_starts[u_line - 1];
    size_t i_end = s_file.s_text.find('\n', i_start);
    if (i_end == std::string_view::npos)
        i_end = s_file.s_text.size();
    std::string_view s_line = s_file.s_text.substr(i_start, i_end - i_start);
    if (!s_line.empty() && s_line.back() == '\r')
        s_line.remove_suffix(1);
    return s_line;
}

/* The line, then a caret under the column (tabs kept, so it lines up). */
void show_line(Assembler *p_asm, const Place &s_place) {
    std::string_view s_line = source_line(p_asm, s_place.u_file, s_place.u_line);
    if (s_line.empty() || s_place.u_column == 0)
        return;
    std::string str_caret;
    for (size_t i = 0; i + 1 < s_place.u_column && i < s_line.size(); i++)
        str_caret += s_line[i] == '\t' ? '\t' : ' ';
    std::fprintf(p_asm->fp_errors, "%.*s\n%s^\n", static_cast<int>(s_line.size()), s_line.data(),
                 str_caret.c_str());
}

void message(Assembler *p_asm, const Place &s_place, int i_severity, const char *pstr_kind,
             const char *pstr_format, va_list ap) {
    if (p_asm->p_captured != nullptr) {
        char str_text[512];
        va_list ap_copy;
        va_copy(ap_copy, ap);
        std::vsnprintf(str_text, sizeof str_text, pstr_format, ap_copy);
        va_end(ap_copy);
        CapturedDiagnostic s_diag;
        s_diag.i_severity = i_severity;
        s_diag.s_place = s_place;
        if (!p_asm->files.empty() && s_place.u_line != 0) {
            std::string_view s_name;
            s_diag.s_place.u_line = LogicalLine(p_asm, s_place.u_file, s_place.u_line, &s_name);
            s_diag.str_file = s_name;
        } else if (!p_asm->files.empty()) {
            s_diag.str_file = p_asm->files[s_place.u_file].str_name;
        }
        s_diag.str_text = str_text;
        p_asm->p_captured->push_back(std::move(s_diag));
    }
    FILE *fp = p_asm->fp_errors;
    if (fp == nullptr)
        return;
    /* the file and line that line markers give, the source line itself below */
    std::string_view s_file;
    uint32_t u_line = 0;
    if (!p_asm->files.empty()) {
        s_file = p_asm->files[s_place.u_file].str_name;
        if (s_place.u_line != 0)
            u_line = LogicalLine(p_asm, s_place.u_file, s_place.u_line, &s_file);
    }
    if (s_place.u_line == 0)
        std::fprintf(fp, "%.*s: %s: ", static_cast<int>(s_file.size()), s_file.data(), pstr_kind);
    else
        std::fprintf(fp, "%.*s:%u:%u: %s: ", static_cast<int>(s_file.size()), s_file.data(), u_line,
                     s_place.u_column, pstr_kind);
    std::vfprintf(fp, pstr_format, ap);
    std::fputc('\n', fp);
    if (s_place.u_line != 0)
        show_line(p_asm, s_place);
    /* the expansions from the innermost out; a deep chain (a macro that
       calls itself) shows its first ones and the outermost, the call in
       the source, with the count of those left out between */
    std::vector<int32_t> s_chain;
    for (int32_t i_caller = s_place.i_caller; i_caller >= 0;
         i_caller = p_asm->callers[static_cast<size_t>(i_caller)].i_caller)
        s_chain.push_back(i_caller);
    for (size_t k = 0; k < s_chain.size(); k++) {
        if (k >= k_notes_shown && k + 1 < s_chain.size())
            continue;
        const Place &s_call = p_asm->callers[static_cast<size_t>(s_chain[k])];
        std::string_view s_call_file;
        uint32_t u_call_line = LogicalLine(p_asm, s_call.u_file, s_call.u_line, &s_call_file);
        std::fprintf(fp, "%.*s:%u:%u: note: in the expansion that starts here",
                     static_cast<int>(s_call_file.size()), s_call_file.data(), u_call_line, s_call.u_column);
        if (k > k_notes_shown)
            std::fprintf(fp, " (after %zu more)", k - k_notes_shown);
        std::fputc('\n', fp);
    }
}

} // namespace

void Error(Assembler *p_asm, const Place &s_place, const char *pstr_format, ...) {
    if (p_asm->b_quiet)
        return;
    p_asm->i_errors++;
    va_list ap;
    va_start(ap, pstr_format);
    message(p_asm, s_place, 0, "error", pstr_format, ap);
    va_end(ap);
}

void Warning(Assembler *p_asm, const Place &s_place, const char *pstr_format, ...) {
    if (p_asm->b_quiet || (p_asm->b_no_warn && !p_asm->b_fatal_warnings))
        return;
    p_asm->i_warnings++;
    if (p_asm->b_fatal_warnings)
        p_asm->i_errors++;
    va_list ap;
    va_start(ap, pstr_format);
    message(p_asm, s_place, p_asm->b_fatal_warnings ? 0 : 1, p_asm->b_fatal_warnings ? "error" : "warning",
            pstr_format, ap);
    va_end(ap);
}

namespace {

/* Every symbol used and never defined, at its first use, in source order. */
void report_undefined(Assembler *p_asm) {
    std::vector<const Symbol *> s_undefined;
    for (const Symbol &s_sym : p_asm->symbols)
        if (s_sym.b_used && s_sym.b_kind == SYM_UNDEFINED)
            s_undefined.push_back(&s_sym);
    std::stable_sort(s_undefined.begin(), s_undefined.end(), [](const Symbol *p_a, const Symbol *p_b) {
        if (p_a->s_used.u_file != p_b->s_used.u_file)
            return p_a->s_used.u_file < p_b->s_used.u_file;
        if (p_a->s_used.u_line != p_b->s_used.u_line)
            return p_a->s_used.u_line < p_b->s_used.u_line;
        return p_a->s_used.u_column < p_b->s_used.u_column;
    });
    for (const Symbol *p_sym : s_undefined) {
        size_t i_local = p_sym->s_name.find('\x02');
        if (p_asm->b_object && i_local == std::string_view::npos)
            continue; /* an object leaves it to the linker */
        if (i_local != std::string_view::npos)
            Error(p_asm, p_sym->s_used, "undefined local label '%.*sf'", static_cast<int>(i_local),
                  p_sym->s_name.data());
        else
            Error(p_asm, p_sym->s_used, "undefined symbol '%.*s'", static_cast<int>(p_sym->s_name.size()),
                  p_sym->s_name.data());
    }
}

/* ---- The image ----------------------------------------------------------------- */

/* GNU as's nops for code padding, 1 to 11 bytes. */
const uint8_t s_nops[11][11] = {
    {0x90},
    {0x66, 0x90},
    {0x0f, 0x1f, 0x00},
    {0x0f, 0x1f, 0x40, 0x00},
    {0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
    {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
};

void write_nops(uint8_t *pb_at, uint64_t u_count) {
    while (u_count > 0) {
        uint64_t u_one = std::min<uint64_t>(u_count, 11);
        std::memcpy(pb_at, s_nops[u_one - 1], static_cast<size_t>(u_one));
        pb_at += u_one;
        u_count -= u_one;
    }
}

/* Code padding as GNU as writes it: up to 87 bytes, 11-byte nops and one
 * shorter; from 88 bytes, a jump over the rest (eb rel8 up to 129 bytes, e9
 * rel32 beyond), the rest nops. */
void code_padding(uint8_t *pb_at, uint64_t u_count) {
    if (u_count < 88) {
        write_nops(pb_at, u_count);
        return;
    }
    if (u_count <= 129) {
        pb_at[0] = 0xeb;
        pb_at[1] = static_cast<uint8_t>(u_count - 2);
        write_nops(pb_at + 2, u_count - 2);
        return;
    }
    pb_at[0] = 0xe9;
    StoreLittle(pb_at + 1, u_count - 5, 4);
    write_nops(pb_at + 5, u_count - 5);
}

/* A branch's bytes with its offset, the last bytes of the instruction. */
bool write_branch(Assembler *p_asm, const Frag &s_frag, uint8_t *pb_at) {
    const Branch &s_branch = p_asm->branches[s_frag.u_index];
    if (s_branch.b_relocated && p_asm->b_object) {
        std::memcpy(pb_at, s_branch.b_long, s_branch.b_long_length);
        return RelocateBranch(p_asm, s_frag, pb_at);
    }
    const uint8_t *pb_bytes = s_branch.b_is_long ? s_branch.b_long : s_branch.b_short;
    unsigned u_length = s_branch.b_is_long ? s_branch.b_long_length : s_branch.b_short_length;
    unsigned u_field = s_branch.b_is_long ? 4 : 1;
    std::memcpy(pb_at, pb_bytes, u_length);
    int64_t i_target = 0;
    if (!EvalFinal(p_asm, s_branch.i_expr, s_branch.s_place, &i_target))
        return false;
    uint64_t u_end = static_cast<uint64_t>(p_asm->i_base) + p_asm->sections[s_frag.u_section].u_address +
                     s_frag.u_address + u_length;
    int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(i_target) - u_end);
    int64_t i_limit = static_cast<int64_t>(1) << (8 * u_field - 1);
    if (i_offset < -i_limit || i_offset >= i_limit) {
        Error(p_asm, s_branch.s_place, "branch target out of range for %s", s_branch.pstr_mnemonic);
        return false;
    }
    StoreLittle(pb_at + u_length - u_field, static_cast<uint64_t>(i_offset), u_field);
    return true;
}

/* u_count bytes of copies of a u_unit-byte item (the last one cut short
 * when the count is not a multiple, as GNU as fills). */
void write_pattern(uint8_t *pb_at, uint64_t u_pattern, unsigned u_unit, uint64_t u_count) {
    uint8_t b_item[8];
    StoreLittle(b_item, u_pattern, 8);
    for (uint64_t u = 0; u < u_count; u++)
        pb_at[u] = b_item[u % u_unit];
}

/* Whether a section's bytes are in the image: allocated, not @nobits. */
bool has_file_bytes(const Section &s_section) {
    return (s_section.u_flags & SECF_ALLOC) != 0 && s_section.u_type != SECT_NOBITS;
}

/* The file bytes: up to the end of the last section that has some. */
} // namespace

uint64_t ImageSize(const Assembler *p_asm) {
    uint64_t u_size = 0;
    for (const Section &s_section : p_asm->sections)
        if (has_file_bytes(s_section))
            u_size = std::max(u_size, s_section.u_address + s_section.u_size);
    return u_size;
}

namespace {

/* One fragment's bytes at pb_at; a data fragment's come from pb_data
 * (memmove: in place they may overlap). */
bool write_frag(Assembler *p_asm, const Frag &s_frag, const uint8_t *pb_data, uint8_t *pb_at) {
    switch (s_frag.b_kind) {
    case FR_DATA:
        if (s_frag.u_size > 0)
            std::memmove(pb_at, pb_data, s_frag.u_size);
        return true;
    case FR_BRANCH:
        return write_branch(p_asm, s_frag, pb_at);
    case FR_CFA: {
        int64_t i_delta = static_cast<int64_t>(s_frag.u_run);
        if (s_frag.b_valued || EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_delta))
            WriteCfaAdvance(pb_at, static_cast<uint64_t>(i_delta));
        return true;
    }
    case FR_LEB: {
        int64_t i_value = static_cast<int64_t>(s_frag.u_run);
        if (!s_frag.b_valued && !EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_value))
            return false;
        StoreLeb(pb_at, i_value, s_frag.b_fill != 0, s_frag.u_size);
        return true;
    }
    case FR_LINE: {
        int64_t i_delta = static_cast<int64_t>(s_frag.u_run);
        if (!s_frag.b_valued && !EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_delta))
            return false;
        LineAdvance(static_cast<int64_t>(s_frag.u_pattern), static_cast<uint64_t>(i_delta), pb_at);
        return true;
    }
    case FR_ALIGN:
        if (s_frag.b_code)
            code_padding(pb_at, s_frag.u_size);
        else
            std::memset(pb_at, s_frag.b_fill, s_frag.u_size);
        return true;
    case FR_SPACE:
        if (s_frag.b_unit != 0)
            write_pattern(pb_at, s_frag.u_pattern, s_frag.b_unit, s_frag.u_size);
        else
            std::memset(pb_at, s_frag.b_fill, s_frag.u_size);
        return true;
    default:
        std::memset(pb_at, s_frag.b_fill, s_frag.u_size);
        return true;
    }
}

} // namespace

bool WriteSectionBytes(Assembler *p_asm, uint32_t u_section, uint8_t *pb_out) {
    bool b_ok = true;
    const Section &s_section = p_asm->sections[u_section];
    for (uint32_t u_part : s_section.s_parts) {
        const Part &s_part = p_asm->parts[u_part];
        for (uint32_t u_frag : s_part.s_frags) {
            const Frag &s_frag = p_asm->frags[u_frag];
            b_ok = write_frag(p_asm, s_frag, s_part.s_bytes.data() + s_frag.u_begin,
                              pb_out + s_frag.u_address) &&
                   b_ok;
        }
    }
    return b_ok;
}

bool WriteImage(Assembler *p_asm, uint8_t *pb_image) {
    bool b_ok = true;
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        if (has_file_bytes(s_section))
            b_ok = WriteSectionBytes(p_asm, u, pb_image + s_section.u_address) && b_ok;
    }
    return b_ok;
}

namespace {

/* The image made of its one section's bytes where they lie, when every
 * other section with file bytes is empty and the section is one part:
 * its pool, grown to the image, is the image. The fragments lie in the
 * pool one after the other in their order, and in the image one after the
 * other from the section's address on; a variable fragment adds bytes
 * that the pool does not hold, so no fragment starts in the image before
 * the pool's bytes of the data fragments before it end: written from the
 * last to the first, none overwrites bytes still to move. The image's block (malloc's) into
 * *ppb_image, nullptr when the layout is of another shape (then nothing
 * was changed); false after an error. */
bool image_in_place(Assembler *p_asm, uint64_t u_size, uint8_t **ppb_image) {
    *ppb_image = nullptr;
    int32_t i_only = -1;
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        if (!has_file_bytes(s_section) || s_section.u_size == 0)
            continue;
        if (i_only >= 0 || s_section.s_parts.size() != 1)
            return true;
        i_only = static_cast<int32_t>(u);
    }
    if (i_only < 0)
        return true;
    const Section &s_section = p_asm->sections[static_cast<size_t>(i_only)];
    Part &s_part = p_asm->parts[s_section.s_parts[0]];
    uint64_t u_at = 0, u_data = 0;
    for (uint32_t u_frag : s_part.s_frags) {
        const Frag &s_frag = p_asm->frags[u_frag];
        if (s_frag.u_address != u_at)
            return true;
        if (s_frag.b_kind == FR_DATA) {
            if (s_frag.u_begin != u_data)
                return true;
            u_data += s_frag.u_size;
        }
        u_at += s_frag.u_size;
    }
    if (u_at != s_section.u_size || s_section.u_address + u_at != u_size)
        return true;
    s_part.s_bytes.Reserve(static_cast<size_t>(u_size));
    uint8_t *pb_image = s_part.s_bytes.data();
    uint8_t *pb_section = pb_image + s_section.u_address;
    bool b_ok = true;
    for (size_t i = s_part.s_frags.size(); i-- > 0;) {
        const Frag &s_frag = p_asm->frags[s_part.s_frags[i]];
        b_ok = write_frag(p_asm, s_frag, pb_image + s_frag.u_begin, pb_section + s_frag.u_address) && b_ok;
    }
    std::memset(pb_image, 0, static_cast<size_t>(s_section.u_address));
    *ppb_image = s_part.s_bytes.Release();
    return b_ok;
}

/* ---- The listing ----------------------------------------------------------------- */

/* One line per statement that made bytes: LINE \t ADDRESS \t HEX \t TEXT,
 * LINE as FILE:LINE for a line of another file than the main one. Written
 * in pieces; false when a write fails. */
bool write_listing(Assembler *p_asm, const uint8_t *pb_image, FILE *fp_listing) {
    static const char str_hex[] = "0123456789abcdef";
    std::string str_out;
    for (const ListEntry &s_entry : p_asm->list) {
        const Frag &s_frag = p_asm->frags[s_entry.u_frag];
        const Section &s_section = p_asm->sections[s_frag.u_section];
        uint32_t u_length = s_entry.u_length == UINT32_MAX ? s_frag.u_size : s_entry.u_length;
        if (u_length == 0)
            continue;
        uint64_t u_offset = s_section.u_address + s_frag.u_address + s_entry.u_offset;
        char str_head[64];
        if (s_entry.s_place.u_file == 0)
            std::snprintf(str_head, sizeof str_head, "%u\t%08" PRIx64 "\t", s_entry.s_place.u_line,
                          static_cast<uint64_t>(p_asm->i_base) + u_offset);
        else
            std::snprintf(str_head, sizeof str_head, "%u\t%08" PRIx64 "\t", s_entry.s_place.u_line,
                          static_cast<uint64_t>(p_asm->i_base) + u_offset);
        if (s_entry.s_place.u_file != 0)
            str_out += p_asm->files[s_entry.s_place.u_file].str_name + ":";
        str_out += str_head;
        bool b_bytes = has_file_bytes(s_section);
        for (uint32_t u = 0; b_bytes && u < u_length; u++) {
            uint8_t b = pb_image[u_offset + u];
            str_out += str_hex[b >> 4];
            str_out += str_hex[b & 15];
        }
        str_out += '\t';
        str_out.append(p_asm->list_texts[s_entry.u_text]);
        str_out += '\n';
        if (str_out.size() >= (1u << 16)) {
            if (std::fwrite(str_out.data(), 1, str_out.size(), fp_listing) != str_out.size())
                return false;
            str_out.clear();
        }
    }
    return std::fwrite(str_out.data(), 1, str_out.size(), fp_listing) == str_out.size() &&
           std::fflush(fp_listing) == 0;
}

} // namespace

namespace {

/* The growing arrays sized from the source's lines before it is read: a
 * reserved block that is larger than it needs stays unmapped past what is
 * used, where growing by doubling copies each array into a new block (and
 * touches its pages) again and again. The shares are what compilers'
 * output takes at most (GCC's -O2: a fragment for one line in three, an
 * expression node for one line in one and a bit); past them the arrays
 * grow as before. The blocks are address space all the same: they are
 * reserved only while they stay within k_reserve_per_byte times the text
 * (not for a text of blank lines), and given back when the address space
 * is limited and one of them cannot be had, so that no source that fits
 * without them fails for them. */
constexpr size_t k_reserve_per_byte = 16;

template <typename T> size_t reserve_bytes(const std::vector<T> &s_array, size_t i_more) {
    return (s_array.size() + i_more) * sizeof(T);
}

template <typename T> void give_back(std::vector<T> *p_array) {
    p_array->shrink_to_fit();
}

void reserve_for_lines(Assembler *p_asm, const char *pstr_text, size_t i_length) {
    /* a text read in blocks is not there yet: as many lines as a text of
       6-byte statements ("jmp 1f") would hold, so that a program of short
       branches does not outgrow its fragments (a regrowth holds both
       arrays); the reservations take no memory unused */
    size_t i_lines = p_asm->pfn_read != nullptr ? i_length / 6 + 1 : 1;
    for (const char *p = pstr_text, *p_end = pstr_text + (p_asm->pfn_read != nullptr ? 0 : i_length);
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(p_end - p)))) != nullptr;
         p++)
        i_lines++;
    /* expression nodes and symbols are pools, which grow without copying */
    size_t i_frags = i_lines / 2, i_branches = i_lines / 8, i_fixups = i_lines / 4;
    size_t i_bytes = reserve_bytes(p_asm->frags, i_frags) + reserve_bytes(p_asm->branches, i_branches) +
                     reserve_bytes(p_asm->fixups, i_fixups);
    if (i_bytes / k_reserve_per_byte > i_length)
        return;
    try {
        p_asm->frags.reserve(p_asm->frags.size() + i_frags);
        p_asm->branches.reserve(p_asm->branches.size() + i_branches);
        p_asm->fixups.reserve(p_asm->fixups.size() + i_fixups);
    } catch (const std::bad_alloc &) {
        give_back(&p_asm->frags);
        give_back(&p_asm->branches);
        give_back(&p_asm->fixups);
    }
}

} // namespace

long AssembleSource(Assembler *p_asm, const char *pstr_text, size_t i_length, const char *pstr_filename,
                    FILE *fp_listing, uint8_t **ppb_output, size_t *pi_output) {
    SourceFile s_main;
    s_main.str_name = pstr_filename;
    s_main.s_text = std::string_view(pstr_text, p_asm->pfn_read != nullptr ? 0 : i_length);
    p_asm->i_text_room = i_length;
    p_asm->files.push_back(std::move(s_main));
    bool b_new = false;
    uint32_t u_text = FindSection(p_asm, ".text", &b_new);
    if (p_asm->b_object) {
        /* as GNU as does, an object always has these three */
        FindSection(p_asm, ".data", &b_new);
        FindSection(p_asm, ".bss", &b_new);
        if (p_asm->b_noexecstack) {
            uint32_t u_note = FindSection(p_asm, ".note.GNU-stack", &b_new);
            p_asm->sections[u_note].u_type = SECT_PROGBITS;
            p_asm->sections[u_note].u_flags = 0;
        }
    }
    SwitchTo(p_asm, u_text, 0);
    p_asm->b_list = fp_listing != nullptr && !p_asm->b_object;
    if (p_asm->b_list)
        p_asm->i_release_step = 0; /* the listing shows every line's text at the end */
    if (p_asm->s_cache.s_entries.empty())
        p_asm->s_cache.s_slots.assign(StatementCache::StartSlots(i_length), StatementCache::Slot{});
    reserve_for_lines(p_asm, pstr_text, i_length);
    AssembleFile(p_asm, 0);
    if (p_asm->b_object) {
        WriteEhFrame(p_asm);
        WriteDebugLine(p_asm);
    }
    report_undefined(p_asm);
    if (p_asm->i_errors > 0 || !LayOut(p_asm))
        return p_asm->i_errors;
    if (p_asm->b_object) {
        if (!ResolveObjectFixups(p_asm) || !WriteObject(p_asm, ppb_output, pi_output))
            return p_asm->i_errors;
        return 0;
    }
    if (!ResolveFixups(p_asm))
        return p_asm->i_errors;
    uint64_t u_size = ImageSize(p_asm);
    if (u_size > p_asm->s_limits.u_max_output) {
        Error(p_asm, Place(), "the output would be larger than its limit of %" PRIu64 " bytes",
              p_asm->s_limits.u_max_output);
        return p_asm->i_errors;
    }
    uint8_t *pb_image = nullptr;
    if (!image_in_place(p_asm, u_size, &pb_image)) {
        std::free(pb_image);
        return p_asm->i_errors;
    }
    if (pb_image == nullptr) {
        pb_image = static_cast<uint8_t *>(std::calloc(u_size > 0 ? static_cast<size_t>(u_size) : 1, 1));
        if (pb_image == nullptr)
            return -1;
        if (!WriteImage(p_asm, pb_image)) {
            std::free(pb_image);
            return p_asm->i_errors;
        }
    }
    if (fp_listing != nullptr && !write_listing(p_asm, pb_image, fp_listing)) {
        std::free(pb_image);
        return -2;
    }
    *ppb_output = pb_image;
    *pi_output = static_cast<size_t>(u_size);
    return 0;
}

bool SymbolValue(Assembler *p_asm, int32_t i_sym, int64_t *pi_value) {
    const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    if (s_sym.b_kind == SYM_UNDEFINED)
        return false;
    int32_t i_expr = NewExpr(p_asm, X_SYM, -1, -1, i_sym);
    return EvalFinal(p_asm, i_expr, s_sym.s_defined, pi_value);
}

} // namespace qelasm

long Qel64_Intel64_AssembleWith(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text, size_t i_length,
                                const char *pstr_filename, const Qel64_Intel64_AsmOptions *p_options,
                                FILE *fp_errors, FILE *fp_listing, uint8_t **ppb_output, size_t *pi_output) {
    *ppb_output = nullptr;
    *pi_output = 0;
    if (i_length >= (1ull << 31)) {
        if (fp_errors != nullptr)
            std::fprintf(fp_errors, "%s: error: the source is larger than 2 GiB\n", pstr_filename);
        return 1;
    }
    try {
        qelasm::Assembler s_asm;
        s_asm.p_enc = p_enc;
        s_asm.fp_errors = fp_errors;
        if (p_options != nullptr) {
            s_asm.i_base = p_options->i_base;
            s_asm.b_fatal_warnings = p_options->b_fatal_warnings != 0;
            s_asm.b_no_warn = p_options->b_no_warn != 0;
            s_asm.b_object = p_options->b_object != 0;
            s_asm.b_shared = p_options->b_shared != 0;
            s_asm.b_relax_relocations = p_options->b_no_relax_relocations == 0;
            s_asm.b_noexecstack = p_options->b_noexecstack != 0;
            for (int i = 0; i < p_options->i_include_dirs; i++)
                s_asm.include_dirs.emplace_back(p_options->ppstr_include_dirs[i]);
            s_asm.s_lines.i_level = p_options->i_dwarf_version;
            s_asm.s_lines.b_generate = p_options->b_debug_source != 0 && s_asm.b_object;
            if (p_options->b_debug_source != 0)
                s_asm.s_lines.i_unit_version = 2;
            s_asm.fp_print = p_options->fp_print;
            if (p_options->u_max_output != 0)
                s_asm.s_limits.u_max_output = p_options->u_max_output;
            if (p_options->u_max_expanded != 0)
                s_asm.s_limits.u_max_expanded = p_options->u_max_expanded;
            s_asm.i_release_step = p_options->i_release_step;
            s_asm.pfn_read = p_options->pfn_read;
            s_asm.p_read_context = p_options->p_read_context;
            if (p_options->b_no_statement_cache != 0)
                s_asm.s_cache.u_off_left = UINT32_MAX; /* off for more statements than a source holds */
        }
        long i_result = qelasm::AssembleSource(&s_asm, pstr_text, i_length, pstr_filename, fp_listing,
                                               ppb_output, pi_output);
        if (p_options != nullptr && p_options->pu_layout_passes != nullptr)
            *p_options->pu_layout_passes = s_asm.u_layout_passes;
        return i_result;
    } catch (const std::bad_alloc &) {
        std::free(*ppb_output);
        *ppb_output = nullptr;
        *pi_output = 0;
        return -1;
    }
}

long Qel64_Intel64_AssembleText(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text, size_t i_length,
                                const char *pstr_filename, FILE *fp_errors, FILE *fp_listing,
                                uint8_t **ppb_output, size_t *pi_output) {
    return Qel64_Intel64_AssembleWith(p_enc, pstr_text, i_length, pstr_filename, nullptr, fp_errors,
                                      fp_listing, ppb_output, pi_output);
}
