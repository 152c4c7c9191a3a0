/* qel64_realcode_convert.cpp - objdump's wide Intel disassembly to assembler
 * lines. An instruction line is "ADDRESS:<TAB>BYTES<TAB>TEXT", BYTES being
 * lower-case hex pairs each followed by a space; TEXT is the mnemonic padded
 * with spaces, then operands separated by bare commas, then maybe a comment
 * "# ADDRESS <SYMBOL>". */
#include "qel64_realcode_convert.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kMaxInstructionBytes = 15;

/* Legacy prefixes that may stand before REX and a VEX/EVEX/XOP escape. */
bool IsLegacyPrefix(uint8_t b_byte) {
    static constexpr uint8_t b_prefixes[] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65,
                                             0x66, 0x67, 0xf0, 0xf2, 0xf3};
    return std::memchr(b_prefixes, b_byte, sizeof(b_prefixes)) != nullptr;
}

/* VEX is c4/c5, EVEX 62 (no other meaning in 64-bit mode), XOP 8f with a
 * ModRM reg field other than 0 (8f /0 is pop). */
bool IsVexEncoded(const uint8_t *pb_bytes, size_t i_count) {
    size_t i = 0;
    while (i < i_count && IsLegacyPrefix(pb_bytes[i]))
        ++i;
    while (i < i_count && (pb_bytes[i] & 0xf0) == 0x40)
        ++i;
    if (i >= i_count)
        return false;
    uint8_t b_escape = pb_bytes[i];
    if (b_escape == 0xc4 || b_escape == 0xc5 || b_escape == 0x62)
        return true;
    return b_escape == 0x8f && i + 1 < i_count && ((pb_bytes[i + 1] >> 3) & 7) != 0;
}

int HexDigit(char c_char) {
    if (c_char >= '0' && c_char <= '9')
        return c_char - '0';
    if (c_char >= 'a' && c_char <= 'f')
        return c_char - 'a' + 10;
    return -1;
}

/* Reads "xx xx ... " up to the end of the view; false when it is not that. */
bool ParseBytes(std::string_view s_field, uint8_t *pb_bytes, size_t *pi_count) {
    size_t i_count = 0;
    size_t i = 0;
    while (i < s_field.size()) {
        if (s_field[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= s_field.size() || i_count == kMaxInstructionBytes)
            return false;
        int i_high = HexDigit(s_field[i]), i_low = HexDigit(s_field[i + 1]);
        if (i_high < 0 || i_low < 0)
            return false;
        pb_bytes[i_count++] = static_cast<uint8_t>(i_high * 16 + i_low);
        i += 2;
    }
    *pi_count = i_count;
    return i_count > 0;
}

bool IsSpace(char c_char) {
    return c_char == ' ' || c_char == '\t';
}

std::string_view Trim(std::string_view s_text) {
    while (!s_text.empty() && IsSpace(s_text.front()))
        s_text.remove_prefix(1);
    while (!s_text.empty() && IsSpace(s_text.back()))
        s_text.remove_suffix(1);
    return s_text;
}

std::string_view NextWord(std::string_view *ps_rest) {
    std::string_view s_rest = Trim(*ps_rest);
    size_t i_end = 0;
    while (i_end < s_rest.size() && !IsSpace(s_rest[i_end]))
        ++i_end;
    *ps_rest = s_rest.substr(i_end);
    return s_rest.substr(0, i_end);
}

bool IsBranchMnemonic(std::string_view s_mnemonic) {
    static constexpr std::string_view s_branches[] = {"call", "jmp", "loop", "loope", "loopne", "xbegin"};
    for (std::string_view s_branch : s_branches)
        if (s_mnemonic == s_branch)
            return true;
    return s_mnemonic.size() >= 2 && s_mnemonic[0] == 'j'; /* jcc, jrcxz, jecxz */
}

/* A relative target is printed as a bare hex address, maybe followed by
 * "<symbol>", or (with --no-addresses) as "<symbol>" alone. */
bool IsRelativeTarget(std::string_view s_operands) {
    return !s_operands.empty() && (HexDigit(s_operands[0]) >= 0 || s_operands[0] == '<');
}

/* Operands with one space after each comma (Intel operands hold no commas
 * inside brackets, so every comma separates two operands), and a segment
 * that objdump wrote as a prefix word put before the first memory operand's
 * bracket, where the assembler syntax has it. */
void AppendOperands(std::string_view s_operands, std::string_view s_segment, std::string *pstr_out) {
    for (char c_char : s_operands) {
        if (c_char == '[' && !s_segment.empty()) {
            pstr_out->append(s_segment).push_back(':');
            s_segment = {};
        }
        pstr_out->push_back(c_char);
        if (c_char == ',')
            pstr_out->push_back(' ');
    }
}

bool IsSegmentWord(std::string_view s_word) {
    return s_word.size() == 2 && s_word[1] == 's' && std::strchr("cdefgs", s_word[0]) != nullptr;
}

/* objdump writes one "data16" word for each 66 byte beyond the one that a
 * 16-bit operand already implies ("data16 cs nop word ptr [...]", the
 * padding nops); GNU as refuses that 66 twice, so such words are left out. */
bool HasWordOperand(std::string_view s_operands) {
    for (size_t i = s_operands.find("word ptr"); i != std::string_view::npos;
         i = s_operands.find("word ptr", i + 1))
        if (i == 0 || s_operands[i - 1] == ' ' || s_operands[i - 1] == ',')
            return true;
    return false;
}

void AppendLower(std::string_view s_text, std::string *pstr_out) {
    for (char c_char : s_text)
        pstr_out->push_back(c_char >= 'A' && c_char <= 'Z' ? static_cast<char>(c_char - 'A' + 'a') : c_char);
}

} // namespace

bool Qel64_RealCode_IsPrefixWord(const char *pstr_word, size_t i_length) {
    static constexpr std::string_view s_prefixes[] = {
        "lock", "rep", "repz", "repe", "repnz", "repne", "data16",  "data32", "addr32",   "addr16",
        "cs",   "ds",  "es",   "ss",   "fs",    "gs",    "notrack", "bnd",    "xacquire", "xrelease",
    };
    std::string_view s_word(pstr_word, i_length);
    for (std::string_view s_prefix : s_prefixes)
        if (s_word == s_prefix)
            return true;
    return s_word.starts_with("rex");
}

Qel64_RealCode_Kind Qel64_RealCode_ConvertLine(const char *pstr_line, size_t i_length,
                                               Qel64_RealCode_Line *p_line) {
    p_line->i_kind = QEL64_REALCODE_NOT_INSTRUCTION;
    p_line->str_text.clear();
    p_line->str_mnemonic.clear();
    std::string_view s_line(pstr_line, i_length);
    size_t i = 0;
    while (i < s_line.size() && s_line[i] == ' ')
        ++i;
    size_t i_address = i;
    while (i < s_line.size() && HexDigit(s_line[i]) >= 0)
        ++i;
    if (i == i_address || i + 1 >= s_line.size() || s_line[i] != ':' || s_line[i + 1] != '\t')
        return p_line->i_kind;
    std::string_view s_rest = s_line.substr(i + 2);
    size_t i_tab = s_rest.find('\t');
    if (i_tab == std::string_view::npos)
        return p_line->i_kind; /* bytes only: the tail of a long instruction */
    uint8_t b_bytes[kMaxInstructionBytes];
    size_t i_count = 0;
    if (!ParseBytes(s_rest.substr(0, i_tab), b_bytes, &i_count))
        return p_line->i_kind;

    std::string str_lower;
    std::string_view s_text = s_rest.substr(i_tab + 1);
    size_t i_comment = s_text.find('#');
    if (i_comment != std::string_view::npos)
        s_text = s_text.substr(0, i_comment);
    AppendLower(Trim(s_text), &str_lower);
    std::string_view s_words = str_lower;

    if (s_words.empty() || s_words.find("(bad)") != std::string_view::npos || s_words.starts_with(".byte")) {
        p_line->i_kind = QEL64_REALCODE_UNDECODABLE;
        return p_line->i_kind;
    }
    std::string &str_out = p_line->str_text;
    std::string_view s_segment;
    std::string_view s_word = NextWord(&s_words);
    bool b_word_operand = HasWordOperand(s_words);
    while (Qel64_RealCode_IsPrefixWord(s_word.data(), s_word.size()) && !Trim(s_words).empty()) {
        bool b_memory = s_words.find('[') != std::string_view::npos;
        if (IsSegmentWord(s_word) && b_memory && s_segment.empty())
            s_segment = s_word;
        else if (!(s_word == "data16" && b_word_operand))
            str_out.append(s_word).push_back(' ');
        s_word = NextWord(&s_words);
    }
    p_line->str_mnemonic.assign(s_word);
    str_out.append(s_word);
    std::string_view s_operands = Trim(s_words);
    if (IsVexEncoded(b_bytes, i_count))
        p_line->i_kind = QEL64_REALCODE_VEX;
    else if (IsBranchMnemonic(s_word) && IsRelativeTarget(s_operands))
        p_line->i_kind = QEL64_REALCODE_RELATIVE_BRANCH;
    else
        p_line->i_kind = QEL64_REALCODE_INSTRUCTION;
    if (!s_operands.empty()) {
        str_out.push_back(' ');
        AppendOperands(s_operands, s_segment, &str_out);
    }
    return p_line->i_kind;
}
