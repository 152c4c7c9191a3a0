/* asm_dwarf.cpp - line information: .file N and .loc, the DWARF line table
 * (.debug_line, with its strings in .debug_line_str for DWARF 5) that GNU as
 * writes for them, location views, and LEB128 data.
 *
 * A .loc names the place of the next instruction: its row is recorded
 * there, or at once when the .loc gives a view, or at the next .loc. Rows
 * are kept per code section in order (by subsection, then as read); each
 * section is one sequence of the line program: DW_LNE_set_address at its
 * first row, then each row's changes of file, column, discriminator, isa
 * and is_stmt, its flags, and one advance of line and address (a special
 * opcode where one fits, DW_LNS_const_add_pc before one, else
 * DW_LNS_advance_pc), and at the section's end DW_LNE_end_sequence. An
 * advance across a fragment whose size the layout decides is a fragment of
 * its own (FR_LINE), sized once the code is laid out.
 *
 * The header is version 5 (GCC's --gdwarf-5, or any .file 0), 4 or 3:
 * minimum instruction length 1, one operation per instruction, is_stmt by
 * default, line base -5, line range 14, opcode base 13. Version 5 gives
 * the directories and files as offsets of strings in .debug_line_str
 * (directory 0 the compilation directory, file 0 the primary source), with
 * an MD5 column when a file has one; earlier versions give them in place.
 *
 * A view number counts the rows at one address: 0 at a row whose address
 * is past the row before it, else one more than that row's (view -0 sets
 * it to 0). "view .LVUn" makes .LVUn that number, once the code is laid
 * out. */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "asm_impl.h"

namespace qelasm {

namespace {

constexpr uint8_t DW_LNS_copy = 1;
constexpr uint8_t DW_LNS_advance_pc = 2;
constexpr uint8_t DW_LNS_advance_line = 3;
constexpr uint8_t DW_LNS_set_file = 4;
constexpr uint8_t DW_LNS_set_column = 5;
constexpr uint8_t DW_LNS_negate_stmt = 6;
constexpr uint8_t DW_LNS_set_basic_block = 7;
constexpr uint8_t DW_LNS_const_add_pc = 8;
constexpr uint8_t DW_LNS_set_prologue_end = 10;
constexpr uint8_t DW_LNS_set_epilogue_begin = 11;
constexpr uint8_t DW_LNS_set_isa = 12;
constexpr uint8_t DW_LNE_end_sequence = 1;
constexpr uint8_t DW_LNE_set_address = 2;
constexpr uint8_t DW_LNE_set_discriminator = 4;
constexpr uint8_t DW_LNCT_path = 1;
constexpr uint8_t DW_LNCT_directory_index = 2;
constexpr uint8_t DW_LNCT_MD5 = 5;
constexpr uint8_t DW_FORM_data16 = 0x1e;
constexpr uint8_t DW_FORM_line_strp = 0x1f;
constexpr uint8_t DW_FORM_udata = 0x0f;

constexpr int64_t k_line_base = -5;
constexpr int64_t k_line_range = 14;
constexpr int64_t k_opcode_base = 13;
/* the largest address advance of a special opcode: (255 - 13) / 14 */
constexpr uint64_t k_max_special_advance = (255 - k_opcode_base) / k_line_range;
/* the operands of the standard opcodes 1 to 12 */
constexpr uint8_t k_standard_lengths[12] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

void emit_string(Assembler *p_asm, const std::string &str) {
    EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str.data()), str.size());
}

bool quoted(Assembler *p_asm, Cursor *p_cur, std::string *pstr_out) {
    p_cur->SkipSpace();
    if (p_cur->Peek() != '"') {
        Error(p_asm, p_cur->Here(), "a quoted file name is expected");
        return false;
    }
    size_t i_at = p_cur->i_pos++;
    while (!p_cur->AtEnd() && p_cur->Peek() != '"') {
        char c = p_cur->Peek();
        p_cur->i_pos++;
        *pstr_out += c == '\\' && !p_cur->AtEnd() ? static_cast<char>(ScanEscape(p_cur)) : c;
    }
    if (p_cur->AtEnd()) {
        Error(p_asm, p_cur->At(i_at), "string without its closing '\"'");
        return false;
    }
    p_cur->i_pos++;
    return true;
}

/* The word at the cursor (a .loc option, "md5"), the cursor after it. */
std::string_view word(Cursor *p_cur) {
    p_cur->SkipSpace();
    size_t i_length = p_cur->NameLength();
    std::string_view s_word(p_cur->p + p_cur->i_pos, i_length);
    p_cur->i_pos += i_length;
    return s_word;
}

/* md5 0xHEX: the digest's bytes, the number's least significant first (as
 * GNU as stores the number). */
bool md5_digest(Assembler *p_asm, Cursor *p_cur, uint8_t *pb_digest) {
    p_cur->SkipSpace();
    size_t i_at = p_cur->i_pos;
    if (p_cur->Peek() == '0' && (p_cur->Peek(1) == 'x' || p_cur->Peek(1) == 'X'))
        p_cur->i_pos += 2;
    std::string str_digits;
    for (char c = p_cur->Peek(); std::isxdigit(static_cast<unsigned char>(c)); c = p_cur->Peek()) {
        str_digits += c;
        p_cur->i_pos++;
    }
    if (str_digits.empty() || str_digits.size() > 32) {
        Error(p_asm, p_cur->At(i_at), "an MD5 sum of up to 128 bits is expected");
        return false;
    }
    str_digits.erase(0, std::min(str_digits.find_first_not_of('0'), str_digits.size()));
    if (str_digits.size() <= 16) {
        /* GNU as takes a number wider than 64 bits alone */
        Error(p_asm, p_cur->At(i_at), "md5 value too small or not a constant");
        return false;
    }
    str_digits.insert(0, 32 - str_digits.size(), '0');
    for (size_t i = 0; i < 16; i++)
        pb_digest[15 - i] =
            static_cast<uint8_t>(std::strtoul(str_digits.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

/* The directory of a file (the name's directory part when dir is not
 * given), numbered as GNU as numbers them: an equal one found, else a new
 * entry (0 only for file 0, whose directory is the compilation directory). */
uint32_t directory_entry(LineInfo *p_lines, std::string str_dir, bool b_file0) {
    if (!str_dir.empty() && str_dir.back() == '/')
        str_dir.pop_back();
    if (str_dir.empty())
        return 0;
    for (uint32_t u = 0; u < p_lines->dirs.size(); u++)
        if (p_lines->dir_set[u] && p_lines->dirs[u] == str_dir)
            return u;
    uint32_t u_dir = static_cast<uint32_t>(p_lines->dirs.size());
    if (b_file0 && (p_lines->dirs.empty() || !p_lines->dir_set[0]))
        u_dir = 0;
    else if (u_dir == 0)
        u_dir = 1;
    if (p_lines->dirs.size() <= u_dir) {
        p_lines->dirs.resize(u_dir + 1);
        p_lines->dir_set.resize(u_dir + 1);
    }
    p_lines->dirs[u_dir] = str_dir;
    p_lines->dir_set[u_dir] = true;
    return u_dir;
}

} // namespace

/* The current directory as GNU as names it: $PWD when it is ".". */
std::string WorkingDirectory() {
    const char *pstr_pwd = std::getenv("PWD");
    struct stat s_pwd, s_dot;
    if (pstr_pwd != nullptr && pstr_pwd[0] == '/' && stat(pstr_pwd, &s_pwd) == 0 && stat(".", &s_dot) == 0 &&
        s_pwd.st_dev == s_dot.st_dev && s_pwd.st_ino == s_dot.st_ino)
        return pstr_pwd;
    char str_buffer[4096];
    return getcwd(str_buffer, sizeof str_buffer) != nullptr ? str_buffer : ".";
}

/* ---- LEB128 ----------------------------------------------------------------------------- */

/* ---- The directives ------------------------------------------------------------------- */

/* .file N ["DIR"] "NAME" [md5 VALUE] */
void LineFileDirective(Assembler *p_asm, Cursor *p_cur) {
    LineInfo &s_lines = p_asm->s_lines;
    Place s_place = p_asm->s_statement;
    int64_t i_number = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_number))
        return;
    if (i_number < 0 || i_number > 0xfffffff) {
        Error(p_asm, s_place, "file number %lld is out of range", static_cast<long long>(i_number));
        return;
    }
    std::string str_first, str_second;
    if (!quoted(p_asm, p_cur, &str_first))
        return;
    p_cur->SkipSpace();
    bool b_dir = p_cur->Peek() == '"';
    if (b_dir && !quoted(p_asm, p_cur, &str_second))
        return;
    LineFile s_file;
    Cursor s_at = *p_cur;
    std::string_view s_word = word(p_cur);
    if (s_word == "md5") {
        if (!md5_digest(p_asm, p_cur, s_file.b_digest))
            return;
        s_file.b_md5 = true;
    } else {
        *p_cur = s_at;
    }
    if (!EndOfStatement(p_asm, p_cur))
        return;
    if (s_lines.b_generate)
        DropGeneratedLines(p_asm);
    AddLineFile(p_asm, s_place, static_cast<uint32_t>(i_number), b_dir, str_first, str_second, s_file);
}

void AddLineFile(Assembler *p_asm, const Place &s_place, uint32_t u_number, bool b_dir,
                 const std::string &str_first, const std::string &str_second, const LineFile &s_digest) {
    LineInfo &s_lines = p_asm->s_lines;
    LineFile s_file = s_digest;
    if (u_number == 0)
        s_lines.i_level = std::max(s_lines.i_level, 5);
    /* "DIR" "NAME": DIR is the directory of NAME, for file 0 the
       compilation directory (directory 0), and a NAME with a directory
       part is that directory's file */
    std::string str_dir = b_dir ? str_first : std::string();
    std::string str_name = b_dir ? str_second : str_first;
    bool b_dir0 = b_dir && u_number == 0;
    if (b_dir0)
        directory_entry(&s_lines, str_dir, true);
    size_t i_slash = str_name.rfind('/');
    if ((!b_dir || b_dir0) && i_slash != std::string::npos) {
        str_dir = str_name.substr(0, i_slash + 1);
        str_name = str_name.substr(i_slash + 1);
        b_dir0 = false;
    }
    if (u_number < s_lines.files.size() && s_lines.files[u_number].b_set) {
        const LineFile &s_old = s_lines.files[u_number];
        std::string str_old_dir = s_old.u_dir < s_lines.dirs.size() ? s_lines.dirs[s_old.u_dir] : "";
        std::string str_new_dir = str_dir;
        if (!str_new_dir.empty() && str_new_dir.back() == '/')
            str_new_dir.pop_back();
        if (s_old.str_name != str_name || (!str_new_dir.empty() && str_new_dir != str_old_dir))
            Error(p_asm, s_place, "file number %u is already '%s'", u_number, s_old.str_name.c_str());
        return;
    }
    s_file.u_dir = b_dir0 ? 0 : directory_entry(&s_lines, str_dir, u_number == 0 && !b_dir);
    s_file.str_name = str_name;
    s_file.b_set = true;
    if (s_lines.files.size() <= u_number)
        s_lines.files.resize(u_number + 1);
    s_lines.files[u_number] = s_file;
}

/* .loc FILE LINE [COLUMN] [basic_block] [prologue_end] [epilogue_begin]
 * [is_stmt N] [isa N] [discriminator N] [view V] */
void LocDirective(Assembler *p_asm, Cursor *p_cur) {
    LineInfo &s_lines = p_asm->s_lines;
    LineBeforeInstruction(p_asm); /* a .loc before: its row is here */
    Place s_place = p_asm->s_statement;
    int64_t i_file = 0, i_line = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_file))
        return;
    p_cur->SkipSpace();
    if (!ParseAbsolute(p_asm, p_cur, &i_line))
        return;
    if (i_file < 0) {
        Error(p_asm, s_place, "file number less than one");
        return;
    }
    if (static_cast<uint64_t>(i_file) >= s_lines.files.size() ||
        !s_lines.files[static_cast<size_t>(i_file)].b_set) {
        Error(p_asm, s_place, "unassigned file number %lld", static_cast<long long>(i_file));
        return;
    }
    LineRow s_row = s_lines.s_current;
    s_row.u_file = static_cast<uint32_t>(i_file);
    s_row.u_line = static_cast<uint32_t>(i_line);
    s_row.s_place = s_place;
    p_cur->SkipSpace();
    if (std::isdigit(static_cast<unsigned char>(p_cur->Peek()))) {
        int64_t i_column = 0;
        if (!ParseAbsolute(p_asm, p_cur, &i_column))
            return;
        s_row.u_column = static_cast<uint32_t>(i_column);
    }
    static const struct {
        const char *pstr_name;
        uint8_t b_flag;
    } s_flags[] = {{"basic_block", LINEF_BASIC_BLOCK},
                   {"prologue_end", LINEF_PROLOGUE_END},
                   {"epilogue_begin", LINEF_EPILOGUE_BEGIN}};
    for (;;) {
        p_cur->SkipSpace();
        if (p_cur->AtEnd())
            break;
        size_t i_at = p_cur->i_pos;
        std::string_view s_word = word(p_cur);
        bool b_flag = false;
        for (const auto &s_flag : s_flags)
            if (s_word == s_flag.pstr_name) {
                s_row.b_flags |= s_flag.b_flag;
                b_flag = true;
            }
        if (b_flag)
            continue;
        if (s_word == "view") {
            p_cur->SkipSpace();
            if (p_cur->Peek() == '-' || std::isdigit(static_cast<unsigned char>(p_cur->Peek()))) {
                bool b_reset = p_cur->Peek() == '-';
                int64_t i_view = 0;
                if (!ParseAbsolute(p_asm, p_cur, &i_view))
                    return;
                if (i_view != 0) {
                    Error(p_asm, p_cur->At(i_at), "numeric view can only be asserted to zero");
                    return;
                }
                s_row.b_flags |= b_reset ? LINEF_VIEW_RESET : LINEF_VIEW_ZERO;
                continue;
            }
            std::string_view s_name = word(p_cur);
            if (s_name.empty()) {
                Error(p_asm, p_cur->Here(), "a view symbol is expected");
                return;
            }
            int32_t i_sym = FindSymbol(p_asm, s_name);
            Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
            if (s_sym.b_kind != SYM_UNDEFINED || s_sym.b_assigned) {
                Error(p_asm, p_cur->At(i_at), "symbol '%.*s' is already defined",
                      static_cast<int>(s_name.size()), s_name.data());
                return;
            }
            s_sym.s_defined = s_place;
            s_sym.b_assigned = 1; /* defined once laid out */
            s_row.i_view = i_sym;
            continue;
        }
        int64_t i_value = 0;
        if (s_word != "is_stmt" && s_word != "isa" && s_word != "discriminator") {
            Error(p_asm, p_cur->At(i_at), "unknown .loc sub-directive '%.*s'",
                  static_cast<int>(s_word.size()), s_word.data());
            return;
        }
        p_cur->SkipSpace();
        if (!ParseAbsolute(p_asm, p_cur, &i_value))
            return;
        if (s_word == "is_stmt") {
            if (i_value != 0 && i_value != 1) {
                Error(p_asm, p_cur->At(i_at), "is_stmt value not 0 or 1");
                return;
            }
            s_row.b_flags = static_cast<uint8_t>(i_value != 0 ? s_row.b_flags | LINEF_IS_STMT
                                                              : s_row.b_flags & ~LINEF_IS_STMT);
        } else if (i_value < 0) {
            Error(p_asm, p_cur->At(i_at), "%.*s value less than zero", static_cast<int>(s_word.size()),
                  s_word.data());
            return;
        } else if (s_word == "isa") {
            s_row.u_isa = static_cast<uint32_t>(i_value);
        } else {
            s_row.u_discriminator = static_cast<uint32_t>(i_value);
        }
    }
    s_lines.s_current = s_row;
    s_lines.b_pending = true;
    s_lines.b_any = true;
    /* a row with a view stands where its .loc does */
    if (s_row.i_view >= 0 || (s_row.b_flags & (LINEF_VIEW_RESET | LINEF_VIEW_ZERO)) != 0)
        EmitPendingRow(p_asm);
}

void EmitPendingRow(Assembler *p_asm) {
    LineInfo &s_lines = p_asm->s_lines;
    LineRow s_row = s_lines.s_current;
    s_lines.b_pending = false;
    s_lines.s_current.b_flags &= LINEF_IS_STMT;
    s_lines.s_current.u_discriminator = 0;
    s_lines.s_current.i_view = -1;
    const Part &s_part = p_asm->parts[p_asm->u_part];
    if (!IsCodeSection(p_asm->sections[s_part.u_section])) {
        Warning(p_asm, s_row.s_place, "dwarf line number information for %s ignored",
                p_asm->sections[s_part.u_section].str_name.c_str());
        return;
    }
    s_row.i_where = HereSymbol(p_asm);
    if (s_lines.section_sequence.size() <= s_part.u_section)
        s_lines.section_sequence.resize(p_asm->sections.size(), -1);
    int32_t &i_sequence = s_lines.section_sequence[s_part.u_section];
    if (i_sequence < 0) {
        i_sequence = static_cast<int32_t>(s_lines.sequences.size());
        s_lines.sequences.push_back(LineSequence{s_part.u_section, {}});
    }
    s_lines.sequences[static_cast<size_t>(i_sequence)].s_rows.emplace_back(s_part.i_subsection, s_row);
}

void NoteFill(Assembler *p_asm, const Value &s_before) {
    Value s_after = HereValue(p_asm);
    if (p_asm->b_object && IsCodeSection(p_asm->sections[p_asm->parts[p_asm->u_part].u_section]) &&
        s_after.u_frag == s_before.u_frag)
        p_asm->s_lines.fill_breaks.push_back({s_before.u_frag, static_cast<uint32_t>(s_before.i_value),
                                              static_cast<uint32_t>(s_after.i_value)});
}

/* ---- .debug_line ------------------------------------------------------------------------ */

/* emit_inc_line_addr of GNU as: the advance of the line by i_line_delta
 * and the address by u_address_delta (k_end_sequence: the end of a
 * sequence, whose row DW_LNE_end_sequence makes). */
unsigned LineAdvance(int64_t i_line_delta, uint64_t u_address_delta, uint8_t *pb_out) {
    std::string str;
    if (static_cast<uint64_t>(i_line_delta) == k_end_sequence) {
        if (u_address_delta == k_max_special_advance) {
            str.push_back(static_cast<char>(DW_LNS_const_add_pc));
        } else if (u_address_delta != 0) {
            str.push_back(static_cast<char>(DW_LNS_advance_pc));
            AppendUleb(&str, u_address_delta);
        }
        str += std::string("\0\1", 2);
        str.push_back(static_cast<char>(DW_LNE_end_sequence));
    } else {
        auto u_biased = static_cast<uint64_t>(i_line_delta - k_line_base);
        bool b_copy = false;
        if (u_biased >= static_cast<uint64_t>(k_line_range)) {
            str.push_back(static_cast<char>(DW_LNS_advance_line));
            uint8_t b[10];
            unsigned u_size = LebSize(i_line_delta, true);
            StoreLeb(b, i_line_delta, true, u_size);
            str.append(reinterpret_cast<const char *>(b), u_size);
            i_line_delta = 0;
            u_biased = static_cast<uint64_t>(-k_line_base);
            b_copy = true;
        }
        if (i_line_delta == 0 && u_address_delta == 0) {
            str.push_back(static_cast<char>(DW_LNS_copy));
        } else {
            u_biased += k_opcode_base;
            bool b_done = false;
            if (u_address_delta < 256 + k_max_special_advance) {
                uint64_t u_opcode = u_biased + u_address_delta * k_line_range;
                if (u_opcode <= 255) {
                    str.push_back(static_cast<char>(u_opcode));
                    b_done = true;
                } else if ((u_opcode = u_biased + (u_address_delta - k_max_special_advance) * k_line_range) <=
                           255) {
                    str.push_back(static_cast<char>(DW_LNS_const_add_pc));
                    str.push_back(static_cast<char>(u_opcode));
                    b_done = true;
                }
            }
            if (!b_done) {
                str.push_back(static_cast<char>(DW_LNS_advance_pc));
                AppendUleb(&str, u_address_delta);
                str.push_back(static_cast<char>(b_copy ? DW_LNS_copy : u_biased));
            }
        }
    }
    if (pb_out != nullptr)
        std::memcpy(pb_out, str.data(), str.size());
    return static_cast<unsigned>(str.size());
}

namespace {

/* Whether a section has bytes (or fragments that may make some). */
bool has_content(const Assembler *p_asm, const char *pstr_name) {
    auto it = p_asm->section_index.find(pstr_name);
    if (it == p_asm->section_index.end())
        return false;
    for (uint32_t u_part : p_asm->sections[it->second].s_parts)
        for (uint32_t u_frag : p_asm->parts[u_part].s_frags)
            if (p_asm->frags[u_frag].b_kind != FR_DATA || p_asm->frags[u_frag].u_size != 0)
                return true;
    return false;
}

/* GNU as's fragments, where they differ from ours: a constant fill in
 * code is one of its own (fill_breaks), and a branch's opcode stays in the
 * fragment before the branch. */
using FillBreak = std::array<uint32_t, 3>;

const FillBreak *first_break_from(const LineInfo &s_lines, uint32_t u_frag, uint32_t u_offset) {
    auto it = std::lower_bound(s_lines.fill_breaks.begin(), s_lines.fill_breaks.end(),
                               FillBreak{u_frag, u_offset, 0});
    return it != s_lines.fill_breaks.end() && (*it)[0] == u_frag ? &*it : nullptr;
}

/* Whether a label starts one of GNU as's fragments. */
bool at_gnu_start(const Assembler *p_asm, const Symbol &s_sym) {
    if (s_sym.i_value == 0)
        return true;
    const std::vector<FillBreak> &s_breaks = p_asm->s_lines.fill_breaks;
    for (auto it = std::lower_bound(s_breaks.begin(), s_breaks.end(), FillBreak{s_sym.u_frag, 0, 0});
         it != s_breaks.end() && (*it)[0] == s_sym.u_frag && (*it)[1] <= s_sym.i_value; ++it)
        if ((*it)[2] == s_sym.i_value)
            return true;
    return false;
}

/* Whether a label ends the fixed bytes of one of GNU as's fragments. */
bool at_gnu_end(const Assembler *p_asm, const Symbol &s_sym) {
    const FillBreak *p_break =
        first_break_from(p_asm->s_lines, s_sym.u_frag, static_cast<uint32_t>(s_sym.i_value));
    if (p_break != nullptr && (*p_break)[1] == s_sym.i_value)
        return true;
    const Frag &s_frag = p_asm->frags[s_sym.u_frag];
    if (s_sym.i_value < static_cast<int64_t>(s_frag.u_size))
        return false;
    /* the fragment after it in its subsection (a part's fragments are in
       the order they were made) */
    const std::vector<uint32_t> &s_frags = p_asm->parts[s_frag.u_part].s_frags;
    auto it = std::upper_bound(s_frags.begin(), s_frags.end(), s_sym.u_frag);
    return it == s_frags.end() || p_asm->frags[*it].b_kind != FR_BRANCH;
}

/* Whether GNU as starts a row again with DW_LNE_set_address: a view reset
 * at the place of the row before in one of its fragments, or at the start
 * of a fragment when the row before ends one (whatever lies between). */
bool same_place(const Assembler *p_asm, int32_t i_last, int32_t i_row) {
    const Symbol &s_last = p_asm->symbols[static_cast<size_t>(i_last)];
    const Symbol &s_row = p_asm->symbols[static_cast<size_t>(i_row)];
    if (s_last.u_frag == s_row.u_frag) {
        const FillBreak *p_break =
            first_break_from(p_asm->s_lines, s_last.u_frag, static_cast<uint32_t>(s_last.i_value));
        bool b_one = p_break == nullptr || (*p_break)[2] > s_row.i_value;
        if (b_one)
            return s_last.i_value == s_row.i_value;
    }
    return at_gnu_start(p_asm, s_row) && at_gnu_end(p_asm, s_last);
}

/* An advance from label i_from to label i_to (k_end_sequence for the end):
 * its bytes when the distance is known now, else a fragment. */
void emit_advance(Assembler *p_asm, int64_t i_line_delta, int32_t i_to, int32_t i_from) {
    ExprMark s_mark = MarkExprs(p_asm);
    int32_t i_expr = SymbolDifference(p_asm, i_to, i_from);
    Value s_value = EvalNow(p_asm, i_expr);
    if (s_value.b_kind == V_CONST) {
        uint8_t b[32];
        unsigned u_size = LineAdvance(i_line_delta, static_cast<uint64_t>(s_value.i_value), b);
        EmitBytes(p_asm, b, u_size);
        ReleaseExprs(p_asm, s_mark); /* the distance is written: its nodes are garbage */
        return;
    }
    Frag s_frag;
    s_frag.b_kind = FR_LINE;
    s_frag.i_expr = i_expr;
    s_frag.u_pattern = static_cast<uint64_t>(i_line_delta);
    s_frag.u_size = 1;
    AddVariableFrag(p_asm, s_frag);
}

/* A label at the end of a section (of its last subsection). */
int32_t section_end(Assembler *p_asm, uint32_t u_section) {
    uint32_t u_part = p_asm->u_part;
    const Section &s_section = p_asm->sections[u_section];
    SwitchTo(p_asm, u_section, p_asm->parts[s_section.s_parts.back()].i_subsection);
    int32_t i_end = HereSymbol(p_asm);
    p_asm->u_part = u_part;
    return i_end;
}

void emit_sequence(Assembler *p_asm, LineSequence *p_sequence) {
    std::stable_sort(p_sequence->s_rows.begin(), p_sequence->s_rows.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    if (p_sequence->s_rows.empty())
        return; /* its rows dropped by a .file N: the section is still described */
    uint32_t u_file = 1, u_line = 1, u_column = 0, u_isa = 0;
    bool b_stmt = true;
    int32_t i_last = -1;
    for (const auto &s_entry : p_sequence->s_rows) {
        const LineRow &s_row = s_entry.second;
        std::string str;
        if (s_row.u_file != u_file) {
            u_file = s_row.u_file;
            str.push_back(static_cast<char>(DW_LNS_set_file));
            AppendUleb(&str, u_file);
        }
        if (s_row.u_column != u_column) {
            u_column = s_row.u_column;
            str.push_back(static_cast<char>(DW_LNS_set_column));
            AppendUleb(&str, u_column);
        }
        if (s_row.u_discriminator != 0) {
            str.push_back(0);
            AppendUleb(&str, 1 + LebSize(s_row.u_discriminator, false));
            str.push_back(static_cast<char>(DW_LNE_set_discriminator));
            AppendUleb(&str, s_row.u_discriminator);
        }
        if (s_row.u_isa != u_isa) {
            u_isa = s_row.u_isa;
            str.push_back(static_cast<char>(DW_LNS_set_isa));
            AppendUleb(&str, u_isa);
        }
        if (((s_row.b_flags & LINEF_IS_STMT) != 0) != b_stmt) {
            b_stmt = !b_stmt;
            str.push_back(static_cast<char>(DW_LNS_negate_stmt));
        }
        if ((s_row.b_flags & LINEF_BASIC_BLOCK) != 0)
            str.push_back(static_cast<char>(DW_LNS_set_basic_block));
        if ((s_row.b_flags & LINEF_PROLOGUE_END) != 0)
            str.push_back(static_cast<char>(DW_LNS_set_prologue_end));
        if ((s_row.b_flags & LINEF_EPILOGUE_BEGIN) != 0)
            str.push_back(static_cast<char>(DW_LNS_set_epilogue_begin));
        int64_t i_line_delta = static_cast<int64_t>(s_row.u_line) - static_cast<int64_t>(u_line);
        if (i_last < 0 ||
            ((s_row.b_flags & LINEF_VIEW_RESET) != 0 && same_place(p_asm, i_last, s_row.i_where))) {
            str += std::string("\0\x09", 2);
            str.push_back(static_cast<char>(DW_LNE_set_address));
            emit_string(p_asm, str);
            EmitValue(p_asm, SymbolExpr(p_asm, s_row.i_where), 8, s_row.s_place, ".loc");
            uint8_t b[32];
            EmitBytes(p_asm, b, LineAdvance(i_line_delta, 0, b));
        } else {
            emit_string(p_asm, str);
            emit_advance(p_asm, i_line_delta, s_row.i_where, i_last);
        }
        u_line = s_row.u_line;
        i_last = s_row.i_where;
    }
    emit_advance(p_asm, static_cast<int64_t>(k_end_sequence), section_end(p_asm, p_sequence->u_section),
                 i_last);
}

/* The strings of the directory and file tables in .debug_line_str: a label
 * at each, in the tables' order. */
std::vector<int32_t> line_strings(Assembler *p_asm, const std::vector<std::string> &s_strings) {
    uint32_t u_part = p_asm->u_part;
    bool b_new = false;
    uint32_t u_section = FindSection(p_asm, ".debug_line_str", &b_new);
    Section &s_section = p_asm->sections[u_section];
    s_section.u_flags = SECF_MERGE | SECF_STRINGS;
    s_section.u_type = SECT_PROGBITS;
    s_section.u_entsize = 1;
    SwitchTo(p_asm, u_section, 0);
    std::vector<int32_t> s_labels;
    for (const std::string &str : s_strings) {
        s_labels.push_back(HereSymbol(p_asm));
        EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str.c_str()), str.size() + 1);
    }
    p_asm->u_part = u_part;
    return s_labels;
}

void emit_tables(Assembler *p_asm, unsigned u_version) {
    LineInfo &s_lines = p_asm->s_lines;
    size_t i_dirs = s_lines.dirs.size(), i_files = s_lines.files.size();
    const Place s_place = Place();
    std::string str;
    if (u_version < 5) {
        for (size_t i = 1; i < i_dirs; i++) {
            str += s_lines.dirs[i];
            str.push_back('\0');
        }
        str.push_back('\0');
        for (size_t i = 1; i < i_files; i++) {
            if (!s_lines.files[i].b_set) {
                Error(p_asm, s_place, "unassigned file number %zu", i);
                continue;
            }
            str += s_lines.files[i].str_name;
            str.push_back('\0');
            AppendUleb(&str, s_lines.files[i].u_dir);
            str += std::string("\0\0", 2); /* no time, no size */
        }
        str.push_back('\0');
        emit_string(p_asm, str);
        return;
    }
    bool b_md5 = false;
    for (const LineFile &s_file : s_lines.files)
        b_md5 = b_md5 || s_file.b_digest[0] != 0;
    /* file 0 is file 1 when no .file 0 names it, one string for both */
    bool b_shared = false;
    if (i_files > 0 && !s_lines.files[0].b_set) {
        LineFile s_file0;
        b_shared = i_files > 1 && s_lines.files[1].b_set;
        if (b_shared)
            s_file0 = s_lines.files[1];
        s_lines.files[0] = s_file0;
    }
    std::vector<std::string> s_strings;
    if (i_dirs > 0 || i_files > 0)
        s_strings.push_back(i_dirs > 0 && s_lines.dir_set[0] ? s_lines.dirs[0] : WorkingDirectory());
    for (size_t i = 1; i < i_dirs; i++)
        s_strings.push_back(s_lines.dirs[i]);
    for (size_t i = 0; i < i_files; i++) {
        if (i > 0 && !s_lines.files[i].b_set)
            Error(p_asm, s_place, "unassigned file number %zu", i);
        if (i != 1 || !b_shared)
            s_strings.push_back(s_lines.files[i].str_name);
    }
    std::vector<int32_t> s_labels = line_strings(p_asm, s_strings);
    str.push_back(1);
    str.push_back(static_cast<char>(DW_LNCT_path));
    str.push_back(static_cast<char>(DW_FORM_line_strp));
    AppendUleb(&str, i_dirs == 0 && i_files > 0 ? 1 : i_dirs);
    emit_string(p_asm, str);
    size_t i_label = 0;
    size_t i_dir_strings = i_dirs > 0 || i_files > 0 ? std::max<size_t>(i_dirs, 1) : 0;
    for (; i_label < i_dir_strings; i_label++)
        EmitValue(p_asm, SymbolExpr(p_asm, s_labels[i_label]), 4, s_place, ".debug_line");
    str.clear();
    str.push_back(b_md5 ? 3 : 2);
    str.push_back(static_cast<char>(DW_LNCT_path));
    str.push_back(static_cast<char>(DW_FORM_line_strp));
    str.push_back(static_cast<char>(DW_LNCT_directory_index));
    str.push_back(static_cast<char>(DW_FORM_udata));
    if (b_md5) {
        str.push_back(static_cast<char>(DW_LNCT_MD5));
        str.push_back(static_cast<char>(DW_FORM_data16));
    }
    AppendUleb(&str, i_files);
    emit_string(p_asm, str);
    for (size_t i = 0; i < i_files; i++) {
        if (i != 1 || !b_shared)
            i_label++;
        EmitValue(p_asm, SymbolExpr(p_asm, s_labels[i_label - 1]), 4, s_place, ".debug_line");
        str.clear();
        AppendUleb(&str, s_lines.files[i].u_dir);
        if (b_md5)
            str.append(reinterpret_cast<const char *>(s_lines.files[i].b_digest), 16);
        emit_string(p_asm, str);
    }
}

} // namespace

void WriteDebugLine(Assembler *p_asm) {
    LineInfo &s_lines = p_asm->s_lines;
    if (!p_asm->b_object)
        return;
    bool b_info = has_content(p_asm, ".debug_info");
    bool b_line = has_content(p_asm, ".debug_line");
    /* nothing to describe, or a .debug_line written by hand */
    if ((s_lines.sequences.empty() && !b_info) || (b_line && !s_lines.b_any))
        return;
    if (b_line) {
        for (const LineSequence &s_sequence : s_lines.sequences)
            if (!s_sequence.s_rows.empty()) {
                Error(p_asm, s_sequence.s_rows[0].second.s_place,
                      "a .debug_line section of the source and .loc rows: two line tables");
                return;
            }
    }
    std::sort(s_lines.fill_breaks.begin(), s_lines.fill_breaks.end()); /* by fragment, then offset */
    auto u_version = static_cast<unsigned>(std::max(s_lines.i_level, 3));
    uint32_t u_part = p_asm->u_part;
    bool b_new = false;
    uint32_t u_section = FindSection(p_asm, ".debug_line", &b_new);
    Section &s_section = p_asm->sections[u_section];
    s_section.u_flags = 0;
    s_section.u_type = SECT_PROGBITS;
    SwitchTo(p_asm, u_section, 0);
    s_lines.i_line_start = HereSymbol(p_asm);
    const Place s_place = Place();
    int32_t i_end = LaterSymbol(p_asm), i_after_length = LaterSymbol(p_asm);
    int32_t i_header_end = LaterSymbol(p_asm), i_after_header_length = LaterSymbol(p_asm);
    EmitValue(p_asm, SymbolDifference(p_asm, i_end, i_after_length), 4, s_place, ".debug_line");
    DefineHere(p_asm, i_after_length);
    std::string str;
    str.push_back(static_cast<char>(u_version));
    str.push_back(0);
    if (u_version >= 5)
        str += std::string("\x08\x00", 2); /* address size, segment selector size */
    emit_string(p_asm, str);
    EmitValue(p_asm, SymbolDifference(p_asm, i_header_end, i_after_header_length), 4, s_place, ".debug_line");
    DefineHere(p_asm, i_after_header_length);
    str.clear();
    str.push_back(1); /* minimum instruction length */
    if (u_version >= 4)
        str.push_back(1); /* operations per instruction */
    str.push_back(1);     /* is_stmt by default */
    str.push_back(static_cast<char>(k_line_base));
    str.push_back(static_cast<char>(k_line_range));
    str.push_back(static_cast<char>(k_opcode_base));
    str.append(reinterpret_cast<const char *>(k_standard_lengths), sizeof k_standard_lengths);
    emit_string(p_asm, str);
    emit_tables(p_asm, u_version);
    DefineHere(p_asm, i_header_end);
    for (LineSequence &s_sequence : s_lines.sequences)
        emit_sequence(p_asm, &s_sequence);
    DefineHere(p_asm, i_end);
    p_asm->u_part = u_part;
    /* rows and no .debug_info of the source's: a compile unit for them */
    if (!s_lines.sequences.empty() && !b_info)
        WriteGeneratedDebugInfo(
            p_asm, static_cast<unsigned>(s_lines.i_level != 0 ? s_lines.i_level : s_lines.i_unit_version));
}

/* GNU as numbers a row's view when the row names one: 0 at the first row,
 * at a reset or past the row before; else one more than the number of the
 * row before as it stands then, which is 0 for a row that names no view
 * (its number is made later and not counted). */
void ResolveViews(Assembler *p_asm, bool b_report) {
    bool b_quiet = p_asm->b_quiet;
    p_asm->b_quiet = !b_report;
    for (const LineSequence &s_sequence : p_asm->s_lines.sequences) {
        int64_t i_last = 0;
        uint64_t u_view = 0; /* of the row before, 0 when it names none */
        bool b_first = true;
        for (const auto &s_entry : s_sequence.s_rows) {
            const LineRow &s_row = s_entry.second;
            int64_t i_address = LabelAddress(p_asm, p_asm->symbols[static_cast<size_t>(s_row.i_where)]);
            bool b_reset = b_first || (s_row.b_flags & LINEF_VIEW_RESET) != 0 || i_address != i_last;
            if ((s_row.b_flags & LINEF_VIEW_ZERO) != 0 && !b_reset)
                Error(p_asm, s_row.s_place, "view number mismatch");
            bool b_named = s_row.i_view >= 0;
            uint64_t u_this =
                b_reset || (s_row.b_flags & (LINEF_VIEW_RESET | LINEF_VIEW_ZERO)) != 0 ? 0 : u_view + 1;
            if (b_named) {
                Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_row.i_view)];
                s_sym.b_kind = SYM_CONSTANT;
                s_sym.i_value = static_cast<int64_t>(u_this);
            }
            u_view = b_named ? u_this : 0;
            i_last = i_address;
            b_first = false;
        }
    }
    p_asm->b_quiet = b_quiet;
}

} // namespace qelasm
