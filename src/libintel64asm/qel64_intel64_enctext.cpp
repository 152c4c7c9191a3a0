/* qel64_intel64_enctext.cpp - the text entry point: one line of Intel
 * syntax, as GNU as reads it after ".intel_syntax noprefix", parsed into
 * operands and encoded.
 *
 *   line     [prefix...] mnemonic [operand {"," operand}] [comment]
 *            | prefix [comment]   (that prefix's byte alone)
 *   prefix   lock rep repe repz repne repnz notrack data16 addr32
 *   operand  register | st(i) | value | label
 *            | [size [ptr]] [segment ":"] ("[" address "]" | value)
 *   size     byte word dword fword qword mmword tbyte xmmword oword ymmword
 *            zmmword
 *   address  term {("+" | "-") term}; a term is a register, register*scale,
 *            scale*register, a number or (beside rip) a label
 *   value    number {("+" | "-") number}
 *   number   decimal or 0x hex, with an optional "-"
 * A comment starts at ';' or '#'. Names are case-insensitive. */
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"
#include "qel64_intel64_nameindex.h"

namespace {

/* ---- Register names --------------------------------------------------------- */

struct RegName {
    // Zero also marks a free slot: no register name packs to 0, since its first letter is in the
    // lowest byte. "ax" packs to 0x7861, 'a' being 0x61 and 'x' 0x78.
    uint64_t u_key; /* the lower-case name packed little-endian */
    uint16_t w_reg;
};

// Upper case is folded while packing, so "RAX" and "rax" give the same key and each lookup is one
// integer comparison. The length must not exceed 8, because the shift 8 * i has to stay below 64;
// callers check this first.
constexpr uint64_t pack_name(const char *pstr_name, size_t i_length) {
    uint64_t u_key = 0;
    for (size_t i = 0; i < i_length; i++) {
        unsigned char c = static_cast<unsigned char>(pstr_name[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        u_key |= static_cast<uint64_t>(c) << (8 * i);
    }
    return u_key;
}

/* A keyword as a packed key: the words of the keyword tables are at most 8
 * bytes, so a longer name packs to 0, which no word has. */
constexpr uint64_t word_key(std::string_view s_word) {
    return s_word.size() <= 8 ? pack_name(s_word.data(), s_word.size()) : 0;
}

/* A keyword of the text and what it stands for (a QEL64_MEM_ size, a
 * QEL64_PREFIX_ flag). */
template <typename T> struct KeywordRow {
    std::string_view s_word;
    uint64_t u_key; /* word_key(s_word) */
    T value;
};
using SizeWord = KeywordRow<uint8_t>;
using PrefixWord = KeywordRow<int>;

template <typename T> constexpr KeywordRow<T> keyword(std::string_view s_word, T value) {
    return {s_word, word_key(s_word), value};
}

constexpr SizeWord size_word(std::string_view s_word, uint8_t b_size) {
    return keyword(s_word, b_size);
}

constexpr SizeWord s_size_words[] = {
    size_word("byte", QEL64_MEM_BYTE),       size_word("word", QEL64_MEM_WORD),
    size_word("dword", QEL64_MEM_DWORD),     size_word("fword", QEL64_MEM_FWORD),
    size_word("qword", QEL64_MEM_QWORD),     size_word("mmword", QEL64_MEM_QWORD),
    size_word("tbyte", QEL64_MEM_TBYTE),     size_word("xmmword", QEL64_MEM_XMMWORD),
    size_word("oword", QEL64_MEM_XMMWORD),   size_word("ymmword", QEL64_MEM_YMMWORD),
    size_word("zmmword", QEL64_MEM_ZMMWORD),
};

constexpr PrefixWord prefix(std::string_view s_word, int i_flag) {
    return keyword(s_word, i_flag);
}

constexpr PrefixWord s_prefix_words[] = {
    prefix("lock", QEL64_PREFIX_LOCK),       prefix("rep", QEL64_PREFIX_REP),
    prefix("repe", QEL64_PREFIX_REPE),       prefix("repz", QEL64_PREFIX_REPE),
    prefix("repne", QEL64_PREFIX_REPNE),     prefix("repnz", QEL64_PREFIX_REPNE),
    prefix("notrack", QEL64_PREFIX_NOTRACK), prefix("data16", QEL64_PREFIX_DATA16),
    prefix("addr32", QEL64_PREFIX_ADDR32),
};

/* The names in an open-addressed hash table of packed keys: a register or
 * a word that is none costs a multiply and one or two probes. The words of
 * an operand and a prefix stand in the same table, as values of classes
 * past the registers', so that the line scanner looks each name up once;
 * RegisterByName leaves them out. */
#define WORD_CLASS_SIZE 0x40   /* number: the QEL64_MEM_ size */
#define WORD_CLASS_PREFIX 0x41 /* number: the QEL64_PREFIX_ flag */
#define WORD_CLASS_PTR 0x42
static_assert(WORD_CLASS_SIZE >= QEL64_RC_COUNT, "word classes follow the register classes");
#define REG_SLOT_BITS 10
struct RegTable {
    RegName s_names[1u << REG_SLOT_BITS] = {};
    static size_t Slot(uint64_t u_key) {
        return static_cast<size_t>((u_key * 0x9e3779b97f4a7c15ull) >> (64 - REG_SLOT_BITS));
    }
    void AddKey(uint64_t u_key, unsigned u_class, unsigned u_number) {
        size_t i_slot = Slot(u_key);
        while (s_names[i_slot].u_key != 0)
            i_slot = (i_slot + 1) & ((1u << REG_SLOT_BITS) - 1);
        s_names[i_slot] = {u_key, QEL64_REG(static_cast<uint16_t>(u_class), static_cast<uint16_t>(u_number))};
    }
    void Add(const char *pstr_name, unsigned u_class, unsigned u_number) {
        AddKey(pack_name(pstr_name, std::strlen(pstr_name)), u_class, u_number);
    }
    uint16_t Find(uint64_t u_key) const {
        for (size_t i_slot = Slot(u_key);; i_slot = (i_slot + 1) & ((1u << REG_SLOT_BITS) - 1)) {
            if (s_names[i_slot].u_key == u_key)
                return s_names[i_slot].w_reg;
            if (s_names[i_slot].u_key == 0)
                return QEL64_REG_NONE;
        }
    }
    RegTable() {
        static const char *const pstr_gpr64[8] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
        static const char *const pstr_gpr32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        static const char *const pstr_gpr16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
        static const char *const pstr_gpr8[8] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
        static const char *const pstr_high[4] = {"ah", "ch", "dh", "bh"};
        static const char *const pstr_seg[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
        char str_name[8];
        for (unsigned u = 0; u < 16; u++) {
            if (u < 8) {
                Add(pstr_gpr64[u], QEL64_RC_GPR64, u);
                Add(pstr_gpr32[u], QEL64_RC_GPR32, u);
                Add(pstr_gpr16[u], QEL64_RC_GPR16, u);
                Add(pstr_gpr8[u], QEL64_RC_GPR8, u);
                std::snprintf(str_name, sizeof str_name, "mm%u", u);
                Add(str_name, QEL64_RC_MMX, u);
            } else {
                const char *pstr_suffix[4] = {"", "d", "w", "b"};
                const unsigned u_class[4] = {QEL64_RC_GPR64, QEL64_RC_GPR32, QEL64_RC_GPR16, QEL64_RC_GPR8};
                for (int i = 0; i < 4; i++) {
                    std::snprintf(str_name, sizeof str_name, "r%u%s", u, pstr_suffix[i]);
                    Add(str_name, u_class[i], u);
                }
            }
            std::snprintf(str_name, sizeof str_name, "xmm%u", u);
            Add(str_name, QEL64_RC_XMM, u);
            std::snprintf(str_name, sizeof str_name, "ymm%u", u);
            Add(str_name, QEL64_RC_YMM, u);
            std::snprintf(str_name, sizeof str_name, "cr%u", u);
            Add(str_name, QEL64_RC_CR, u);
            std::snprintf(str_name, sizeof str_name, "dr%u", u);
            Add(str_name, QEL64_RC_DR, u);
        }
        for (unsigned u = 0; u < 4; u++)
            Add(pstr_high[u], QEL64_RC_GPR8H, u + 4);
        for (unsigned u = 0; u < 6; u++)
            Add(pstr_seg[u], QEL64_RC_SEG, u);
        Add("st", QEL64_RC_ST, 0);
        Add("rip", QEL64_RC_RIP, 0);
        Add("eip", QEL64_RC_RIP, 1);
        for (const SizeWord &s_word : s_size_words)
            AddKey(s_word.u_key, WORD_CLASS_SIZE, s_word.value);
        for (const PrefixWord &s_word : s_prefix_words)
            AddKey(s_word.u_key, WORD_CLASS_PREFIX, static_cast<unsigned>(s_word.value));
        AddKey(word_key("ptr"), WORD_CLASS_PTR, 0);
    }
};

// Built on the first call; C++ guarantees that a local static is initialised once even when
// several threads arrive together. Afterwards the table is only read.
const RegTable &reg_table() {
    static const RegTable s_table;
    return s_table;
}

} // namespace

uint16_t Qel64_Intel64_Encoder_RegisterByName(const char *pstr_name, size_t i_length) {
    if (i_length == 0 || i_length > 5)
        return QEL64_REG_NONE;
    uint16_t w_reg = reg_table().Find(pack_name(pstr_name, i_length));
    return QEL64_REG_CLASS(w_reg) < QEL64_RC_COUNT ? w_reg : QEL64_REG_NONE;
}

namespace {

/* ---- Scanner ------------------------------------------------------------------ */

struct Scanner {
    // The text is bounded by i_length and needs no terminator. The struct is small and owns
    // nothing, so lookahead is done by copying it, advancing the copy, and assigning it back only
    // when the guess proves right.
    const char *p_text;
    size_t i_length;
    size_t i_pos;
    // The column of the first byte of p_text. With a base of 1, the byte at offset 4 is reported
    // as column 5, which lets a caller pass a piece of a longer line and still get columns of the
    // whole line.
    int i_base_column;
    Qel64_Intel64_EncodeError *p_error;

    int Column(size_t i_at) const { return i_base_column + static_cast<int>(i_at); }
    bool AtEnd() const {
        return i_pos >= i_length || Qel64_Intel64_Encoder_CharIs(p_text[i_pos], ENC_CHAR_END);
    }
    char Peek() const { return AtEnd() ? '\0' : p_text[i_pos]; }
    void SkipSpace() {
        while (i_pos < i_length && Qel64_Intel64_Encoder_CharIs(p_text[i_pos], ENC_CHAR_SPACE))
            i_pos++;
    }
    bool Eat(char c) {
        SkipSpace();
        if (Peek() != c)
            return false;
        i_pos++;
        return true;
    }
    int Error(int i_code, size_t i_at, const char *pstr_what) const {
        return Qel64_Intel64_Encoder_SetError(p_error, i_code, Column(i_at), -1, "%s", pstr_what);
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/* The identifier at the scanner, without moving; its length or 0. */
size_t name_length(const Scanner &s_scan) {
    size_t i_end = s_scan.i_pos;
    if (i_end >= s_scan.i_length || !Qel64_Intel64_Encoder_IsNameStart(s_scan.p_text[i_end]))
        return 0;
    while (i_end < s_scan.i_length && Qel64_Intel64_Encoder_IsNameChar(s_scan.p_text[i_end]))
        i_end++;
    return i_end - s_scan.i_pos;
}

/* Words are lower case; their lengths are known when the tables are built,
 * so most words are told apart by their length alone. */
bool name_is(const char *p_name, size_t i_length, std::string_view s_word) {
    if (s_word.size() != i_length)
        return false;
    for (size_t i = 0; i < i_length; i++) {
        char c = p_name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != s_word[i])
            return false;
    }
    return true;
}

// The result -1 lets one function serve both as the test for a hex digit and as the conversion.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* One unsigned number: decimal or 0x hex. Values wrap to 64 bits as GNU as
 * reads them (0xffffffffffffffff is -1); more than 64 bits is an error, and
 * so is a leading zero, which GNU as reads as octal. */
int scan_number(Scanner *p_scan, uint64_t *pu_value) {
    size_t i_start = p_scan->i_pos;
    const char *p = p_scan->p_text;
    uint64_t u_value = 0;
    if (p[i_start] == '0' && i_start + 1 < p_scan->i_length &&
        (p[i_start + 1] == 'x' || p[i_start + 1] == 'X')) {
        size_t i_pos = i_start + 2;
        while (i_pos < p_scan->i_length && hex_digit(p[i_pos]) >= 0) {
            if ((u_value >> 60) != 0)
                return p_scan->Error(QEL64_ENC_ERR_SYNTAX, i_start, "number does not fit 64 bits");
            u_value = u_value * 16 + static_cast<uint64_t>(hex_digit(p[i_pos]));
            i_pos++;
        }
        if (i_pos == i_start + 2)
            return p_scan->Error(QEL64_ENC_ERR_SYNTAX, i_start, "hex digits expected after 0x");
        p_scan->i_pos = i_pos;
    } else {
        size_t i_pos = i_start;
        while (i_pos < p_scan->i_length && is_digit(p[i_pos])) {
            uint64_t u_digit = static_cast<uint64_t>(p[i_pos] - '0');
            if (u_value > (UINT64_MAX - u_digit) / 10)
                return p_scan->Error(QEL64_ENC_ERR_SYNTAX, i_start, "number does not fit 64 bits");
            u_value = u_value * 10 + u_digit;
            i_pos++;
        }
        if (i_pos - i_start > 1 && p[i_start] == '0')
            return p_scan->Error(
                QEL64_ENC_ERR_SYNTAX, i_start,
                "a number with a leading 0 is octal to GNU as: write it in decimal or 0x hex");
        p_scan->i_pos = i_pos;
    }
    if (p_scan->i_pos < p_scan->i_length && Qel64_Intel64_Encoder_IsNameChar(p[p_scan->i_pos]))
        return p_scan->Error(QEL64_ENC_ERR_SYNTAX, p_scan->i_pos, "bad character in a number");
    *pu_value = u_value;
    return QEL64_ENC_OK;
}

// Decides between a number and another kind of operand without moving. Just one '-' directly
// before a digit counts here; scan_value is the looser one and takes repeated signs with spaces
// between them.
bool number_starts(const Scanner &s_scan) {
    size_t i = s_scan.i_pos;
    if (i < s_scan.i_length && s_scan.p_text[i] == '-')
        i++;
    return i < s_scan.i_length && is_digit(s_scan.p_text[i]);
}

/* value: number {("+" | "-") number}, each number with an optional "-". */
int scan_value(Scanner *p_scan, int64_t *pi_value) {
    // The sum is unsigned so that overflow wraps by definition instead of being undefined; the
    // conversion to signed at the end turns 0xffffffffffffffff into -1.
    uint64_t u_sum = 0;
    bool b_negative = false;
    for (;;) {
        p_scan->SkipSpace();
        bool b_minus = false;
        // Each '-' flips the sign, so "--5" is 5.
        while (p_scan->Peek() == '-') {
            b_minus = !b_minus;
            p_scan->i_pos++;
            p_scan->SkipSpace();
        }
        if (!is_digit(p_scan->Peek()))
            return p_scan->Error(QEL64_ENC_ERR_SYNTAX, p_scan->i_pos, "number expected");
        uint64_t u_value = 0;
        int i_result = scan_number(p_scan, &u_value);
        if (i_result != QEL64_ENC_OK)
            return i_result;
        // The operator before the number and the number's own sign cancel when both are minus. In
        // "10 - -3" the second round has b_negative and b_minus both true, so 3 is added and the
        // result is 13.
        u_sum = (b_minus != b_negative) ? u_sum - u_value : u_sum + u_value;
        p_scan->SkipSpace();
        char c = p_scan->Peek();
        // Any other character ends the value without being consumed; whether a ',' or the end of
        // the line may follow is for the caller to judge.
        if (c != '+' && c != '-')
            break;
        b_negative = c == '-';
        p_scan->i_pos++;
    }
    *pi_value = static_cast<int64_t>(u_sum);
    return QEL64_ENC_OK;
}

/* The operand struct is packed: its value is set through a local. */
int scan_operand_value(Scanner *p_scan, Qel64EncTextOperand *p_op) {
    int64_t i_value = 0;
    int i_result = scan_value(p_scan, &i_value);
    p_op->s_op.i_value = i_value;
    return i_result;
}

/* ---- Operands ----------------------------------------------------------------- */

/* The register w_reg named at the scanner (i_name bytes), st(i) included;
 * moves past it. */
uint16_t take_register(Scanner *p_scan, size_t i_name, uint16_t w_reg) {
    // An unknown name leaves the scanner where it is, which allows the caller to read the same
    // characters again as a label.
    if (w_reg == QEL64_REG_NONE)
        return w_reg;
    size_t i_after = p_scan->i_pos + i_name;
    p_scan->i_pos = i_after;
    if (w_reg == QEL64_REG(QEL64_RC_ST, 0)) {
        /* st(i): "(", a digit 0-7, ")" with spaces allowed between */
        Scanner s_try = *p_scan;
        // Tried on a copy: "st(3)" and "st ( 3 )" give register 3. If the parentheses do not hold
        // a digit 0 to 7, as in "st(9)", the result is plain st with the scanner just behind it,
        // and the caller then stumbles over the '('.
        if (s_try.Eat('(')) {
            s_try.SkipSpace();
            char c = s_try.Peek();
            if (c >= '0' && c <= '7') {
                s_try.i_pos++;
                if (s_try.Eat(')')) {
                    *p_scan = s_try;
                    return QEL64_REG(QEL64_RC_ST, static_cast<uint16_t>(c - '0'));
                }
            }
        }
    }
    return w_reg;
}

/* A register at the scanner, st(i) included; moves past it. */
uint16_t scan_register(Scanner *p_scan, size_t i_name) {
    return take_register(p_scan, i_name,
                         Qel64_Intel64_Encoder_RegisterByName(p_scan->p_text + p_scan->i_pos, i_name));
}

// 16-bit registers count as address registers here although 64-bit mode cannot use them, so that
// address_register can refuse them with a more exact message.
bool is_address_register(uint16_t w_reg) {
    unsigned u_class = QEL64_REG_CLASS(w_reg);
    return u_class == QEL64_RC_GPR64 || u_class == QEL64_RC_GPR32 || u_class == QEL64_RC_GPR16 ||
           u_class == QEL64_RC_RIP;
}

int scan_scale(Scanner *p_scan, Qel64EncTextOperand *p_op) {
    p_scan->SkipSpace();
    size_t i_at = p_scan->i_pos;
    if (!is_digit(p_scan->Peek()))
        return p_scan->Error(QEL64_ENC_ERR_SYNTAX, i_at, "scale expected after '*'");
    uint64_t u_scale = 0;
    int i_result = scan_number(p_scan, &u_scale);
    if (i_result != QEL64_ENC_OK)
        return i_result;
    // Kept in the operand because the encoder may object to the scale later, when the text is no
    // longer at hand; Qel64_Intel64_Encoder_EncodeParsed then points its error at this column.
    p_op->i_scale_column = p_scan->Column(i_at);
    if (u_scale != 1 && u_scale != 2 && u_scale != 4 && u_scale != 8)
        return Qel64_Intel64_Encoder_SetError(p_scan->p_error, QEL64_ENC_ERR_SCALE, p_scan->Column(i_at), -1,
                                              "invalid scale %llu: the scale is 1, 2, 4 or 8",
                                              static_cast<unsigned long long>(u_scale));
    // The factor itself is stored, 1, 2, 4 or 8, not its two-bit code in the SIB byte.
    p_op->s_op.b_scale = static_cast<uint8_t>(u_scale);
    return QEL64_ENC_OK;
}

// Every index goes through here, so the limit of one index holds however it was written. Callers
// may have stored b_scale already; on failure that does not matter, as the whole operand is given
// up.
int set_index(Scanner *p_scan, Qel64EncTextOperand *p_op, uint16_t w_reg, size_t i_at) {
    if (p_op->s_op.w_index != QEL64_REG_NONE)
        return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_at, "an address has at most one index register");
    p_op->s_op.w_index = w_reg;
    return QEL64_ENC_OK;
}

/* A register term of an address: base first, then index. */
int address_register(Scanner *p_scan, Qel64EncTextOperand *p_op, uint16_t w_reg, size_t i_at) {
    if (!is_address_register(w_reg))
        return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_at, "this register cannot address memory");
    if (QEL64_REG_CLASS(w_reg) == QEL64_RC_GPR16)
        return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_at,
                             "16-bit addresses cannot be encoded in 64-bit mode");
    // The '*' is looked for before the base is assigned, because a scaled register is an index
    // even when it comes first: [rax*2 + rbx] has index rax, scale 2 and base rbx, and [rax*2] has
    // no base at all.
    if (p_scan->Eat('*')) {
        if (QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP)
            return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_at, "rip cannot be an index register");
        int i_result = scan_scale(p_scan, p_op);
        return i_result != QEL64_ENC_OK ? i_result : set_index(p_scan, p_op, w_reg, i_at);
    }
    if (p_op->s_op.w_base == QEL64_REG_NONE) {
        p_op->s_op.w_base = w_reg;
        return QEL64_ENC_OK;
    }
    // A base is already taken at this point, so this catches rip written second, as in [rax +
    // rip].
    if (QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP)
        return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_at, "rip must be the only register of an address");
    p_op->s_op.b_scale = 1;
    /* [rax + rsp]: rsp cannot be an index, so, as GNU as does, it becomes the
     * base and the register before it the index (a written rsp*1 stays an
     * error, and so does [rsp + rsp]) */
    if (QEL64_REG_NUMBER(w_reg) == ENC_NUM_RSP && p_op->s_op.w_index == QEL64_REG_NONE) {
        uint16_t w_first = p_op->s_op.w_base;
        p_op->s_op.w_base = w_reg;
        return set_index(p_scan, p_op, w_first, i_at);
    }
    return set_index(p_scan, p_op, w_reg, i_at);
}

int address_label(Scanner *p_scan, Qel64EncTextOperand *p_op, size_t i_name, bool b_minus) {
    if (b_minus || p_op->pstr_label != nullptr)
        return p_scan->Error(QEL64_ENC_ERR_LABEL, p_scan->i_pos, "an address takes one label, added");
    // Points into the caller's text, with a length and no terminator, so that text must outlive
    // the parsed operand.
    p_op->pstr_label = p_scan->p_text + p_scan->i_pos;
    p_op->i_label_length = i_name;
    p_scan->i_pos += i_name;
    return QEL64_ENC_OK;
}

/* "[" address "]", the "[" already taken. */
int scan_address(Scanner *p_scan, Qel64EncTextOperand *p_op) {
    // The sum is kept in an unsigned local, where wrapping is defined, and written back once after
    // the loop. It starts from the zero that scan_operand put into the operand.
    uint64_t u_disp = static_cast<uint64_t>(p_op->s_op.i_value);
    bool b_minus = p_scan->Eat('-'); /* [-8] */
    for (;;) {
        p_scan->SkipSpace();
        size_t i_at = p_scan->i_pos;
        size_t i_name = name_length(*p_scan);
        int i_result = QEL64_ENC_OK;
        // A name is tried as a register first and becomes a label only if that fails. As
        // scan_register does not move on failure, address_label still finds the name at the
        // scanner.
        if (i_name > 0) {
            uint16_t w_reg = scan_register(p_scan, i_name);
            if (w_reg != QEL64_REG_NONE) {
                if (b_minus)
                    return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_at, "a register cannot be subtracted");
                i_result = address_register(p_scan, p_op, w_reg, i_at);
            } else {
                i_result = address_label(p_scan, p_op, i_name, b_minus);
            }
        } else if (is_digit(p_scan->Peek())) {
            uint64_t u_value = 0;
            i_result = scan_number(p_scan, &u_value);
            // Only the character after the number tells a scale from a displacement, so the value
            // is read first and interpreted afterwards.
            if (i_result == QEL64_ENC_OK && p_scan->Eat('*')) {
                /* scale*register */
                p_op->i_scale_column = p_scan->Column(i_at);
                p_scan->SkipSpace();
                size_t i_reg_at = p_scan->i_pos;
                uint16_t w_reg = scan_register(p_scan, name_length(*p_scan));
                // A minus is refused too: the encoding has no negative scale, so [rax - 2*rbx]
                // cannot be expressed.
                if (w_reg == QEL64_REG_NONE || !is_address_register(w_reg) || b_minus)
                    return p_scan->Error(QEL64_ENC_ERR_ADDRESS, i_reg_at,
                                         "index register expected after '*'");
                if (u_value != 1 && u_value != 2 && u_value != 4 && u_value != 8)
                    return Qel64_Intel64_Encoder_SetError(p_scan->p_error, QEL64_ENC_ERR_SCALE,
                                                          p_scan->Column(i_at), -1,
                                                          "invalid scale %llu: the scale is 1, 2, 4 or 8",
                                                          static_cast<unsigned long long>(u_value));
                p_op->s_op.b_scale = static_cast<uint8_t>(u_value);
                i_result = set_index(p_scan, p_op, w_reg, i_reg_at);
            } else {
                // Numbers may appear anywhere among the terms and are added up: [rax - 8 + 0x10]
                // ends with a displacement of 8.
                u_disp = b_minus ? u_disp - u_value : u_disp + u_value;
            }
        } else {
            return p_scan->Error(QEL64_ENC_ERR_SYNTAX, i_at,
                                 "register, number or label expected in an address");
        }
        if (i_result != QEL64_ENC_OK)
            return i_result;
        p_scan->SkipSpace();
        char c = p_scan->Peek();
        if (c == ']') {
            p_scan->i_pos++;
            break;
        }
        // An unclosed bracket such as "[rax" ends up here as well, since the end of the line reads
        // as '\0'.
        if (c != '+' && c != '-')
            return p_scan->Error(QEL64_ENC_ERR_SYNTAX, p_scan->i_pos, "'+', '-' or ']' expected");
        b_minus = c == '-';
        p_scan->i_pos++;
    }
    p_op->s_op.i_value = static_cast<int64_t>(u_disp);
    // The label checks wait until the loop is done because the order of the terms is free: in
    // [label + rip] the base is not yet known when the label is read.
    if (p_op->pstr_label != nullptr && QEL64_REG_CLASS(p_op->s_op.w_base) != QEL64_RC_RIP)
        return Qel64_Intel64_Encoder_SetError(p_scan->p_error, QEL64_ENC_ERR_LABEL, p_op->i_column, -1,
                                              "a label in an address needs rip: [rip + label]");
    // The final sum is tested, not the presence of a number, so terms that cancel out, as in [rip
    // + label + 4 - 4], pass.
    if (p_op->pstr_label != nullptr && p_op->s_op.i_value != 0)
        return Qel64_Intel64_Encoder_SetError(p_scan->p_error, QEL64_ENC_ERR_LABEL, p_op->i_column, -1,
                                              "[rip + label] takes no number besides the label");
    if (p_op->pstr_label != nullptr)
        p_op->s_op.b_flags |= QEL64_MEMF_RIP_TARGET;
    return QEL64_ENC_OK;
}

/* Size keyword and "ptr", then an optional segment: what makes a memory
 * operand even without brackets. */
bool scan_size(Scanner *p_scan, Qel64EncTextOperand *p_op) {
    size_t i_name = name_length(*p_scan);
    uint64_t u_key = word_key(std::string_view(p_scan->p_text + p_scan->i_pos, i_name));
    for (const SizeWord &s_word : s_size_words) {
        if (s_word.u_key != u_key)
            continue;
        Scanner s_after = *p_scan;
        s_after.i_pos += i_name;
        s_after.SkipSpace();
        size_t i_next = name_length(s_after);
        if (name_is(s_after.p_text + s_after.i_pos, i_next, "ptr")) {
            s_after.i_pos += i_next;
            s_after.SkipSpace();
        } else if (s_after.AtEnd() || s_after.Peek() == ',') {
            return false; /* the word alone: a label */
        }
        *p_scan = s_after;
        p_op->s_op.b_size = s_word.value;
        return true;
    }
    return false;
}

/* A segment register w_reg (named at the scanner by i_name bytes) and ':'. */
bool scan_segment(Scanner *p_scan, Qel64EncTextOperand *p_op, size_t i_name, uint16_t w_reg) {
    // The caller looked the name up without moving. A segment register with no ':' behind it, as
    // in "mov ax, ds", returns false with the scanner unmoved and is then read as an ordinary
    // register operand.
    if (QEL64_REG_CLASS(w_reg) != QEL64_RC_SEG)
        return false;
    Scanner s_after = *p_scan;
    s_after.i_pos += i_name;
    if (!s_after.Eat(':'))
        return false;
    *p_scan = s_after;
    p_op->s_op.w_seg = w_reg;
    return true;
}

// Reached after a size or a segment, which already settle that the operand is memory. A bare
// number is therefore an address here: "qword ptr 0x10" means the memory at 0x10, whereas 0x10
// alone is an immediate.
int scan_memory_rest(Scanner *p_scan, Qel64EncTextOperand *p_op) {
    p_op->s_op.b_kind = QEL64_OPERAND_MEM;
    p_scan->SkipSpace();
    if (p_scan->Eat('['))
        return scan_address(p_scan, p_op);
    if (number_starts(*p_scan))
        return scan_operand_value(p_scan, p_op);
    return p_scan->Error(QEL64_ENC_ERR_SYNTAX, p_scan->i_pos, "'[' or an address expected");
}

int scan_operand(Scanner *p_scan, Qel64EncTextOperand *p_op) {
    // The slot comes from a line struct that nobody clears, and the code below reads fields before
    // writing them: the sum in scan_address starts from i_value, and address_label tests
    // pstr_label for null.
    std::memset(p_op, 0, sizeof *p_op);
    p_scan->SkipSpace();
    p_op->i_column = p_scan->Column(p_scan->i_pos);
    bool b_sized = scan_size(p_scan, p_op);
    /* the name here is looked up once: a segment, a register or a label */
    size_t i_name = name_length(*p_scan);
    uint16_t w_reg = Qel64_Intel64_Encoder_RegisterByName(p_scan->p_text + p_scan->i_pos, i_name);
    // scan_segment has to stand on the left of the ||. With the order reversed, a sized operand
    // such as "dword ptr fs:[0]" would skip the call and leave "fs:" unread.
    if (scan_segment(p_scan, p_op, i_name, w_reg) || b_sized)
        return scan_memory_rest(p_scan, p_op);
    if (p_scan->Peek() == '[') {
        p_scan->i_pos++;
        p_op->s_op.b_kind = QEL64_OPERAND_MEM;
        return scan_address(p_scan, p_op);
    }
    if (number_starts(*p_scan)) {
        p_op->s_op.b_kind = QEL64_OPERAND_IMM;
        return scan_operand_value(p_scan, p_op);
    }
    if (i_name == 0)
        return p_scan->Error(QEL64_ENC_ERR_SYNTAX, p_scan->i_pos, "operand expected");
    w_reg = take_register(p_scan, i_name, w_reg);
    if (w_reg != QEL64_REG_NONE) {
        // take_register has already moved past the name, hence the subtraction to point the error
        // at its first letter.
        if (QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP)
            return p_scan->Error(QEL64_ENC_ERR_SYNTAX, p_scan->i_pos - i_name, "rip is only a memory base");
        p_op->s_op.b_kind = QEL64_OPERAND_REG;
        p_op->s_op.w_reg = w_reg;
        return QEL64_ENC_OK;
    }
    // Any name left over is a label, such as a jump target. Its value stays 0 here, and only the
    // position and length of the name are recorded.
    p_op->s_op.b_kind = QEL64_OPERAND_REL;
    p_op->pstr_label = p_scan->p_text + p_scan->i_pos;
    p_op->i_label_length = i_name;
    p_scan->i_pos += i_name;
    return QEL64_ENC_OK;
}

// Returns a pointer into the static table, or null for a word that is no prefix.
const PrefixWord *prefix_word(const char *p_name, size_t i_name) {
    uint64_t u_key = word_key(std::string_view(p_name, i_name));
    for (const PrefixWord &s_word : s_prefix_words)
        if (s_word.u_key == u_key)
            return &s_word;
    return nullptr;
}

int scan_mnemonic(Scanner *p_scan, char *str_out, size_t i_name) {
    // The comparison is >= because the terminator needs a place too: str_out must hold
    // ENC_TEXT_MNEMONIC_MAX bytes. A longer name cannot be a known mnemonic, so it gets that error
    // instead of being cut short.
    if (i_name >= ENC_TEXT_MNEMONIC_MAX)
        return p_scan->Error(QEL64_ENC_ERR_UNKNOWN_MNEMONIC, p_scan->i_pos, "unknown mnemonic");
    for (size_t i = 0; i < i_name; i++) {
        char c = p_scan->p_text[p_scan->i_pos + i];
        str_out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    str_out[i_name] = '\0';
    p_scan->i_pos += i_name;
    return QEL64_ENC_OK;
}

} // namespace

uint8_t Qel64_Intel64_Encoder_SizeWord(const char *pstr_name, size_t i_length) {
    uint64_t u_key = word_key(std::string_view(pstr_name, i_length));
    for (const SizeWord &s_word : s_size_words)
        if (s_word.u_key == u_key)
            return s_word.value;
    return 0;
}

int Qel64_Intel64_Encoder_PrefixWord(const char *pstr_name, size_t i_length) {
    const PrefixWord *p_word = prefix_word(pstr_name, i_length);
    return p_word != nullptr ? p_word->value : 0;
}

int Qel64_Intel64_Encoder_ParseInstruction(const char *pstr_text, size_t i_length, int i_base_column,
                                           Qel64EncTextLine *p_line, Qel64_Intel64_EncodeError *p_error) {
    Scanner s_scan = {pstr_text, i_length, 0, i_base_column, p_error};
    p_line->i_prefixes = 0;
    p_line->i_operands = 0;
    p_line->i_prefix_column = 0;
    p_line->i_fourth_column = 0;
    size_t i_name = 0;
    for (;;) {
        s_scan.SkipSpace();
        i_name = name_length(s_scan);
        if (i_name == 0)
            return s_scan.Error(QEL64_ENC_ERR_SYNTAX, s_scan.i_pos, "mnemonic expected");
        const PrefixWord *p_prefix = prefix_word(pstr_text + s_scan.i_pos, i_name);
        Scanner s_after = s_scan;
        s_after.i_pos += i_name;
        s_after.SkipSpace();
        if (p_prefix != nullptr && s_after.AtEnd() && p_line->i_prefixes == 0) {
            /* a prefix word alone is its byte, as GNU as writes it ("lock"
             * on a line of its own is f0); "lock rep" alone is no line */
            p_line->i_prefix_column = p_line->i_mnemonic_column = s_scan.Column(s_scan.i_pos);
            p_line->i_prefixes = p_prefix->value;
            p_line->str_mnemonic[0] = '\0';
            return QEL64_ENC_OK;
        }
        if (p_prefix == nullptr || s_after.AtEnd())
            break;
        /* GNU as refuses a prefix of the same kind twice (lock lock, rep
         * repe, data16 data16): one kind, one byte */
        constexpr int k_repeats = QEL64_PREFIX_REP | QEL64_PREFIX_REPE | QEL64_PREFIX_REPNE;
        int i_kind = (p_prefix->value & k_repeats) != 0 ? k_repeats : p_prefix->value;
        if ((p_line->i_prefixes & i_kind) != 0)
            return s_scan.Error(QEL64_ENC_ERR_PREFIX, s_scan.i_pos,
                                "a prefix of this kind is already written");
        if (p_line->i_prefix_column == 0)
            p_line->i_prefix_column = s_scan.Column(s_scan.i_pos);
        p_line->i_prefixes |= p_prefix->value;
        s_scan = s_after;
    }
    p_line->i_mnemonic_column = s_scan.Column(s_scan.i_pos);
    int i_result = scan_mnemonic(&s_scan, p_line->str_mnemonic, i_name);
    if (i_result != QEL64_ENC_OK)
        return i_result;
    s_scan.SkipSpace();
    if (s_scan.AtEnd())
        return QEL64_ENC_OK;
    if (s_scan.i_pos == static_cast<size_t>(p_line->i_mnemonic_column - i_base_column) + i_name &&
        s_scan.Peek() != ' ')
        return s_scan.Error(QEL64_ENC_ERR_SYNTAX, s_scan.i_pos, "bad character after the mnemonic");
    for (;;) {
        if (p_line->i_operands == QEL64_ENC_MAX_VEX_OPERANDS)
            return s_scan.Error(QEL64_ENC_ERR_SYNTAX, s_scan.i_pos, "more than four operands");
        if (p_line->i_operands == QEL64_ENC_MAX_OPERANDS)
            p_line->i_fourth_column = s_scan.Column(s_scan.i_pos);
        i_result = scan_operand(&s_scan, &p_line->s_operand[p_line->i_operands]);
        if (i_result != QEL64_ENC_OK)
            return i_result;
        p_line->i_operands++;
        s_scan.SkipSpace();
        if (s_scan.AtEnd())
            return QEL64_ENC_OK;
        if (!s_scan.Eat(','))
            return s_scan.Error(QEL64_ENC_ERR_SYNTAX, s_scan.i_pos, "',' or end of line expected");
    }
}

// The text may continue after the value. *pi_used tells how far the scanner got, spaces behind the
// value included: for "8 , 3" it is 2. It is set on failure too, while *pi_value then stays as it
// was.
int Qel64_Intel64_Encoder_ParseValue(const char *pstr_text, size_t i_length, int i_base_column,
                                     int64_t *pi_value, size_t *pi_used, Qel64_Intel64_EncodeError *p_error) {
    Scanner s_scan = {pstr_text, i_length, 0, i_base_column, p_error};
    int i_result = scan_value(&s_scan, pi_value);
    *pi_used = s_scan.i_pos;
    return i_result;
}

namespace {
int encode_head(const Qel64_Intel64_Encoder *p_enc, int i_head, const Qel64EncTextLine *p_line,
                int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                Qel64_Intel64_EncodeError *p_error);
} // namespace

int Qel64_Intel64_Encoder_EncodeParsed(const Qel64_Intel64_Encoder *p_enc, const Qel64EncTextLine *p_line,
                                       int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                       int *pi_form, Qel64_Intel64_EncodeError *p_error) {
    if (p_line->str_mnemonic[0] == '\0') {
        pb_out[0] = Qel64_Intel64_Encoder_PrefixByte(p_line->i_prefixes);
        *pi_length = 1;
        *pi_form = -1;
        return QEL64_ENC_OK;
    }
    int i_head = -1;
    if (Qel64_Intel64_Encoder_FindMnemonic(p_enc, p_line->str_mnemonic, &i_head) != QEL64_ENC_OK)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_UNKNOWN_MNEMONIC,
                                              p_line->i_mnemonic_column, -1, "unknown mnemonic '%s'",
                                              p_line->str_mnemonic);
    return encode_head(p_enc, i_head, p_line, i_address, i_options, pb_out, pi_length, pi_form, p_error);
}

namespace {

/* EncodeParsed once the mnemonic is found (i_head) and the operands are at
 * most kMost. */
template <size_t kMost>
int encode_operands(const Qel64_Intel64_Encoder *p_enc, int i_head, const Qel64EncTextLine *p_line,
                    int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                    Qel64_Intel64_EncodeError *p_error) {
    Qel64_Intel64_Operand s_ops[kMost];
    for (int i = 0; i < p_line->i_operands; i++)
        s_ops[i] = p_line->s_operand[i].s_op;
    int i_result =
        Qel64_Intel64_Encoder_EncodeForm(p_enc, i_head, p_line->i_prefixes, s_ops, p_line->i_operands,
                                         i_address, i_options, pb_out, pi_length, pi_form, p_error);
    if (i_result != QEL64_ENC_OK && p_error != nullptr) {
        int i_operand = p_error->i_operand;
        if (i_result == QEL64_ENC_ERR_PREFIX && p_line->i_prefix_column > 0)
            p_error->i_column = p_line->i_prefix_column;
        else if (i_result == QEL64_ENC_ERR_SCALE && i_operand >= 0 &&
                 p_line->s_operand[i_operand].i_scale_column)
            p_error->i_column = p_line->s_operand[i_operand].i_scale_column;
        else if (i_operand >= 0 && i_operand < p_line->i_operands)
            p_error->i_column = p_line->s_operand[i_operand].i_column;
        else
            p_error->i_column = p_line->i_mnemonic_column;
    }
    return i_result;
}

/* A line of four operands: a VEX form's, else refused as the parser
 * refuses a fourth operand. Out of line, off the path of the others. */
__attribute__((noinline)) int encode_four(const Qel64_Intel64_Encoder *p_enc, int i_head,
                                          const Qel64EncTextLine *p_line, int64_t i_address, int i_options,
                                          uint8_t *pb_out, int *pi_length, int *pi_form,
                                          Qel64_Intel64_EncodeError *p_error) {
    if (p_line->i_operands > Qel64_Intel64_Encoder_MostOperands(p_enc, i_head))
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_SYNTAX, p_line->i_fourth_column, -1,
                                              "more than three operands");
    return encode_operands<QEL64_ENC_MAX_VEX_OPERANDS>(p_enc, i_head, p_line, i_address, i_options, pb_out,
                                                       pi_length, pi_form, p_error);
}

/* EncodeParsed once the mnemonic is found (i_head). */
int encode_head(const Qel64_Intel64_Encoder *p_enc, int i_head, const Qel64EncTextLine *p_line,
                int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                Qel64_Intel64_EncodeError *p_error) {
    if (__builtin_expect(p_line->i_operands > QEL64_ENC_MAX_OPERANDS, 0))
        return encode_four(p_enc, i_head, p_line, i_address, i_options, pb_out, pi_length, pi_form, p_error);
    return encode_operands<QEL64_ENC_MAX_OPERANDS>(p_enc, i_head, p_line, i_address, i_options, pb_out,
                                                   pi_length, pi_form, p_error);
}

} // namespace

namespace {

/* ---- The line scanner ----------------------------------------------------------
 * One pass over the common shapes of a line: a mnemonic, registers, a size
 * with "ptr", a segment, "[base + index*scale + disp]" and single numbers,
 * each character classified once by a table and each name packed and
 * lower-cased while it is read. It fills the same Qel64EncTextLine that
 * ParseInstruction does, or returns false for anything else (prefix words,
 * labels, st(i), sums of numbers, odd spellings and every error), which the
 * parser then reads from the start: a line gives the same result, error and
 * column either way. */

#define LINE_NAME_START 1
#define LINE_NAME 2
#define LINE_END 4
#define LINE_SPACE 8
#define LINE_DIGIT 16

struct LineChars {
    uint8_t b_class[256] = {};
    uint8_t b_lower[256] = {};
    int8_t i_hex[256] = {}; /* a hex digit's value, else -1 */
    constexpr LineChars() {
        for (int c = 0; c < 256; c++) {
            b_class[c] =
                static_cast<uint8_t>(kQel64EncNameChars.b_class[c] | (c >= '0' && c <= '9' ? LINE_DIGIT : 0));
            b_lower[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            i_hex[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                  : -1);
        }
    }
};
static_assert(ENC_CHAR_NAME_START == LINE_NAME_START && ENC_CHAR_NAME == LINE_NAME &&
                  ENC_CHAR_END == LINE_END && ENC_CHAR_SPACE == LINE_SPACE,
              "the line's classes extend the name-character table");
inline constexpr LineChars kLineChars;

/* A name read from the line: where it ends, its length and its first 8
 * bytes lower-cased and packed little-endian (pack_name's key). */
struct LineName {
    const char *p_end;
    size_t i_length;
    uint64_t u_key;
};

uint64_t load_word(const char *p) {
    uint64_t u_word;
    std::memcpy(&u_word, p, sizeof u_word);
    return u_word;
}

/* The 8 bytes of u_word with 'A'-'Z' turned to 'a'-'z': bit 7 of a byte
 * of (low 7 bits + 0x80 - 'A') is set from 'A' up, of (low 7 bits + 0x80 -
 * 'Z' - 1) from past 'Z' up; no sum carries into the next byte. */
uint64_t lower_word(uint64_t u_word) {
    constexpr uint64_t k_ones = 0x0101010101010101ull;
    uint64_t u_low = u_word & (0x7f * k_ones);
    uint64_t u_from_a = u_low + (0x80 - 'A') * k_ones;
    uint64_t u_past_z = u_low + (0x80 - 'Z' - 1) * k_ones;
    uint64_t u_upper = u_from_a & ~u_past_z & ~u_word & (0x80 * k_ones);
    return u_word | (u_upper >> 2);
}

/* The first i_length bytes of a word (all of it from 8 up). */
uint64_t word_prefix(uint64_t u_word, size_t i_length) {
    return i_length >= 8 ? u_word : u_word & ((1ull << (8 * i_length)) - 1);
}

struct LineCursor {
    const char *p_line; /* column 1 */
    const char *p_end;

    unsigned Class(const char *p) const {
        return p < p_end ? kLineChars.b_class[static_cast<unsigned char>(*p)] : LINE_END;
    }
    const char *Skip(const char *p) const {
        while ((Class(p) & LINE_SPACE) != 0)
            p++;
        return p;
    }
    bool Is(const char *p, char c) const { return p < p_end && *p == c; }
    int Column(const char *p) const { return 1 + static_cast<int>(p - p_line); }

    /* The first i_length bytes at p (all 8 from 8 up), lower-cased, packed
     * little-endian: one load where 8 bytes are left in the line. */
    uint64_t Key(const char *p, size_t i_length) const {
        if (p_end - p >= 8)
            return word_prefix(lower_word(load_word(p)), i_length);
        uint64_t u_key = 0;
        for (size_t i = 0; i < i_length && i < 8; i++)
            u_key |= static_cast<uint64_t>(kLineChars.b_lower[static_cast<unsigned char>(p[i])]) << (8 * i);
        return u_key;
    }

    /* p at a name's first character */
    LineName Name(const char *p) const {
        const char *p_start = p;
        while ((Class(p) & LINE_NAME) != 0)
            p++;
        size_t i_length = static_cast<size_t>(p - p_start);
        return {p, i_length, Key(p_start, i_length)};
    }

    /* An unsigned number at p (a digit): its end, or NULL for one that
     * scan_number refuses (too large, a leading 0, a name character after). */
    const char *Number(const char *p, uint64_t *pu_value) const {
        uint64_t u_value = 0;
        if (p[0] == '0' && p + 1 < p_end && (p[1] == 'x' || p[1] == 'X')) {
            const char *p_digits = p + 2;
            for (p = p_digits; p < p_end; p++) {
                int i_digit = kLineChars.i_hex[static_cast<unsigned char>(*p)];
                if (i_digit < 0)
                    break;
                if ((u_value >> 60) != 0)
                    return nullptr;
                u_value = u_value * 16 + static_cast<uint64_t>(i_digit);
            }
            if (p == p_digits)
                return nullptr;
        } else {
            const char *p_start = p;
            for (; (Class(p) & LINE_DIGIT) != 0; p++) {
                uint64_t u_digit = static_cast<uint64_t>(*p - '0');
                if (u_value > (UINT64_MAX - u_digit) / 10)
                    return nullptr;
                u_value = u_value * 10 + u_digit;
            }
            if (p - p_start > 1 && *p_start == '0')
                return nullptr;
        }
        if ((Class(p) & LINE_NAME) != 0)
            return nullptr;
        *pu_value = u_value;
        return p;
    }

    /* A number with an optional '-' written next to it, as an int64. */
    const char *Value(const char *p, int64_t *pi_value) const {
        bool b_minus = *p == '-';
        if (b_minus)
            p++;
        if ((Class(p) & LINE_DIGIT) == 0)
            return nullptr;
        uint64_t u_value = 0;
        p = Number(p, &u_value);
        *pi_value = static_cast<int64_t>(b_minus ? 0 - u_value : u_value);
        return p;
    }
};

/* The register or word a name is (its key is exact up to 8 bytes). */
uint16_t line_word(const LineName &s_name) {
    return s_name.i_length <= 8 ? reg_table().Find(s_name.u_key) : QEL64_REG_NONE;
}

/* "[" address "]" from just after the "[": terms of registers, register*scale
 * and numbers joined by '+' (numbers also by '-'). */
const char *line_address(const LineCursor &s_cur, const char *p, Qel64EncTextOperand *p_op) {
    p = s_cur.Skip(p);
    if (s_cur.Is(p, '-'))
        return nullptr;
    uint64_t u_disp = 0;
    bool b_minus = false;
    for (;;) {
        p = s_cur.Skip(p);
        unsigned u_class = s_cur.Class(p);
        if ((u_class & LINE_NAME_START) != 0) {
            LineName s_name = s_cur.Name(p);
            uint16_t w_reg = line_word(s_name);
            unsigned u_reg_class = QEL64_REG_CLASS(w_reg);
            if (b_minus || (u_reg_class != QEL64_RC_GPR64 && u_reg_class != QEL64_RC_GPR32 &&
                            u_reg_class != QEL64_RC_RIP))
                return nullptr;
            p = s_cur.Skip(s_name.p_end);
            if (s_cur.Is(p, '*')) {
                const char *p_scale = s_cur.Skip(p + 1);
                uint64_t u_scale = 0;
                if (u_reg_class == QEL64_RC_RIP || p_op->s_op.w_index != QEL64_REG_NONE ||
                    (s_cur.Class(p_scale) & LINE_DIGIT) == 0)
                    return nullptr;
                p = s_cur.Number(p_scale, &u_scale);
                if (p == nullptr || (u_scale != 1 && u_scale != 2 && u_scale != 4 && u_scale != 8))
                    return nullptr;
                p_op->i_scale_column = s_cur.Column(p_scale);
                p_op->s_op.b_scale = static_cast<uint8_t>(u_scale);
                p_op->s_op.w_index = w_reg;
            } else if (p_op->s_op.w_base == QEL64_REG_NONE) {
                p_op->s_op.w_base = w_reg;
            } else {
                if (u_reg_class == QEL64_RC_RIP || p_op->s_op.w_index != QEL64_REG_NONE)
                    return nullptr;
                /* [rax + rsp]: rsp becomes the base (address_register) */
                p_op->s_op.b_scale = 1;
                if (QEL64_REG_NUMBER(w_reg) == ENC_NUM_RSP) {
                    p_op->s_op.w_index = p_op->s_op.w_base;
                    p_op->s_op.w_base = w_reg;
                } else {
                    p_op->s_op.w_index = w_reg;
                }
            }
        } else if ((u_class & LINE_DIGIT) != 0) {
            uint64_t u_value = 0;
            p = s_cur.Number(p, &u_value);
            if (p == nullptr)
                return nullptr;
            p = s_cur.Skip(p);
            if (s_cur.Is(p, '*'))
                return nullptr;
            u_disp = b_minus ? u_disp - u_value : u_disp + u_value;
        } else {
            return nullptr;
        }
        p = s_cur.Skip(p);
        if (!s_cur.Is(p, ']') && !s_cur.Is(p, '+') && !s_cur.Is(p, '-'))
            return nullptr;
        if (*p++ == ']')
            break;
        b_minus = p[-1] == '-';
    }
    p_op->s_op.i_value = static_cast<int64_t>(u_disp);
    return p;
}

/* After a size or a segment: "[" address "]" or a single number. */
const char *line_memory(const LineCursor &s_cur, const char *p, Qel64EncTextOperand *p_op) {
    p_op->s_op.b_kind = QEL64_OPERAND_MEM;
    p = s_cur.Skip(p);
    if (s_cur.Is(p, '['))
        return line_address(s_cur, p + 1, p_op);
    if ((s_cur.Class(p) & LINE_DIGIT) == 0 && !s_cur.Is(p, '-'))
        return nullptr;
    int64_t i_value = 0;
    p = s_cur.Value(p, &i_value);
    p_op->s_op.i_value = i_value;
    return p;
}

/* A segment register named by s_name and its ':'; the text after the ':'
 * or NULL. */
const char *line_segment(const LineCursor &s_cur, const LineName &s_name, uint16_t w_reg,
                         Qel64EncTextOperand *p_op) {
    if (QEL64_REG_CLASS(w_reg) != QEL64_RC_SEG)
        return nullptr;
    const char *p = s_cur.Skip(s_name.p_end);
    if (!s_cur.Is(p, ':'))
        return nullptr;
    p_op->s_op.w_seg = w_reg;
    return p + 1;
}

/* One operand at p (not a space); its end or NULL. */
const char *line_operand(const LineCursor &s_cur, const char *p, Qel64EncTextOperand *p_op) {
    unsigned u_class = s_cur.Class(p);
    if (s_cur.Is(p, '[')) {
        p_op->s_op.b_kind = QEL64_OPERAND_MEM;
        return line_address(s_cur, p + 1, p_op);
    }
    if ((u_class & LINE_DIGIT) != 0 || s_cur.Is(p, '-')) {
        p_op->s_op.b_kind = QEL64_OPERAND_IMM;
        int64_t i_value = 0;
        p = s_cur.Value(p, &i_value);
        p_op->s_op.i_value = i_value;
        return p;
    }
    if ((u_class & LINE_NAME_START) == 0)
        return nullptr;
    LineName s_name = s_cur.Name(p);
    uint16_t w_reg = line_word(s_name);
    if (QEL64_REG_CLASS(w_reg) == WORD_CLASS_SIZE) {
        /* "size ptr", then a segment or the address */
        p = s_cur.Skip(s_name.p_end);
        if ((s_cur.Class(p) & LINE_NAME_START) == 0)
            return nullptr;
        LineName s_ptr = s_cur.Name(p);
        if (QEL64_REG_CLASS(line_word(s_ptr)) != WORD_CLASS_PTR)
            return nullptr;
        p_op->s_op.b_size = static_cast<uint8_t>(QEL64_REG_NUMBER(w_reg));
        p = s_cur.Skip(s_ptr.p_end);
        if ((s_cur.Class(p) & LINE_NAME_START) != 0) {
            LineName s_seg = s_cur.Name(p);
            p = line_segment(s_cur, s_seg, line_word(s_seg), p_op);
            if (p == nullptr)
                return nullptr;
        }
        return line_memory(s_cur, p, p_op);
    }
    if (QEL64_REG_CLASS(w_reg) == QEL64_RC_SEG) {
        const char *p_after = line_segment(s_cur, s_name, w_reg, p_op);
        if (p_after != nullptr)
            return line_memory(s_cur, p_after, p_op);
    }
    /* labels, words, rip and st (st(i)) go to the parser */
    if (w_reg == QEL64_REG_NONE || QEL64_REG_CLASS(w_reg) >= QEL64_RC_RIP ||
        QEL64_REG_CLASS(w_reg) == QEL64_RC_ST)
        return nullptr;
    p_op->s_op.b_kind = QEL64_OPERAND_REG;
    p_op->s_op.w_reg = w_reg;
    return s_name.p_end;
}

/* Where the scanner stopped (the text's end or a character that ends a
 * statement); true. */
bool stop_at(const char *p, const char *pstr_line, size_t *pi_stop) {
    *pi_stop = static_cast<size_t>(p - pstr_line);
    return true;
}

/* The line read by the line scanner into p_line, *pi_stop where it
 * stopped; false when the parser is to read it. The scanner stops at the
 * first LF or CR, so a text that it reads to its end holds none. */
bool scan_line(const char *pstr_line, size_t i_length, Qel64EncTextLine *p_line, uint64_t u_key[3],
               size_t *pi_stop) {
    const LineCursor s_cur = {pstr_line, pstr_line + i_length};
    const char *p = s_cur.Skip(pstr_line);
    if ((s_cur.Class(p) & LINE_NAME_START) == 0)
        return false;
    LineName s_name = s_cur.Name(p);
    /* reader keys are 20 bytes; a longer name is for the parser to refuse */
    if (s_name.i_length > 20 || QEL64_REG_CLASS(line_word(s_name)) == WORD_CLASS_PREFIX)
        return false;
    /* the reader's key: the name lower-cased, zero-padded to 24 bytes */
    u_key[0] = s_name.u_key;
    u_key[1] = s_name.i_length > 8 ? s_cur.Key(p + 8, s_name.i_length - 8) : 0;
    u_key[2] = s_name.i_length > 16 ? s_cur.Key(p + 16, s_name.i_length - 16) : 0;
    static_assert(ENC_TEXT_MNEMONIC_MAX >= 3 * sizeof(uint64_t), "the key is the mnemonic's text");
    std::memcpy(p_line->str_mnemonic, u_key, 3 * sizeof(uint64_t));
    p_line->i_mnemonic_column = s_cur.Column(p);
    p_line->i_prefix_column = 0;
    p_line->i_prefixes = 0;
    p_line->i_operands = 0;
    p = s_name.p_end;
    if ((s_cur.Class(p) & LINE_END) != 0)
        return stop_at(p, pstr_line, pi_stop);
    if ((s_cur.Class(p) & LINE_SPACE) == 0)
        return false;
    p = s_cur.Skip(p);
    if ((s_cur.Class(p) & LINE_END) != 0)
        return stop_at(p, pstr_line, pi_stop);
    for (;;) {
        if (p_line->i_operands == QEL64_ENC_MAX_OPERANDS)
            return false; /* a fourth operand: the parser reads the line */
        Qel64EncTextOperand *p_op = &p_line->s_operand[p_line->i_operands];
        std::memset(p_op, 0, sizeof *p_op);
        p_op->i_column = s_cur.Column(p);
        p = line_operand(s_cur, p, p_op);
        if (p == nullptr)
            return false;
        p_line->i_operands++;
        p = s_cur.Skip(p);
        if ((s_cur.Class(p) & LINE_END) != 0)
            return stop_at(p, pstr_line, pi_stop);
        if (*p != ',')
            return false;
        p = s_cur.Skip(p + 1);
    }
}

} // namespace

namespace {

int line_end(const char *pstr_line, size_t *pi_length, Qel64_Intel64_EncodeError *p_error);

/* EncodeLine, with the line scanner (b_scan) or the parser alone. */
int encode_line(const Qel64_Intel64_Encoder *p_enc, const char *pstr_line, size_t i_length, int64_t i_address,
                uint8_t *pb_out, int *pi_length, Qel64_Intel64_EncodeError *p_error, bool b_scan) {
    *pi_length = 0;
    Qel64EncTextLine s_line;
    int i_form = -1;
    uint64_t u_key[3];
    size_t i_stop = 0;
    if (b_scan && scan_line(pstr_line, i_length, &s_line, u_key, &i_stop)) {
        /* text after the stop (a comment, a line end) is checked for line ends */
        int i_result = i_stop < i_length ? line_end(pstr_line, &i_length, p_error) : QEL64_ENC_OK;
        if (i_result != QEL64_ENC_OK)
            return i_result;
        int i_head = -1;
        if (Qel64_Intel64_DBReader_FindHeadByKey(&p_enc->s_db, u_key, &i_head) == QEL64_DBREADER_OK)
            return encode_head(p_enc, i_head, &s_line, i_address, 0, pb_out, pi_length, &i_form, p_error);
        /* an unknown mnemonic: EncodeParsed says so */
        return Qel64_Intel64_Encoder_EncodeParsed(p_enc, &s_line, i_address, 0, pb_out, pi_length, &i_form,
                                                  p_error);
    }
    int i_result = line_end(pstr_line, &i_length, p_error);
    if (i_result != QEL64_ENC_OK)
        return i_result;
    i_result = Qel64_Intel64_Encoder_ParseInstruction(pstr_line, i_length, 1, &s_line, p_error);
    if (i_result != QEL64_ENC_OK)
        return i_result;
    for (int i = 0; i < s_line.i_operands; i++) {
        if (s_line.s_operand[i].pstr_label != nullptr)
            return Qel64_Intel64_Encoder_SetError(
                p_error, QEL64_ENC_ERR_LABEL, s_line.s_operand[i].i_column, i,
                "labels are resolved by the file assembler (qelasm), not in one "
                "line");
    }
    return Qel64_Intel64_Encoder_EncodeParsed(p_enc, &s_line, i_address, 0, pb_out, pi_length, &i_form,
                                              p_error);
}

/* One line: a line end may only close the text, as LF or CR LF, and is
 * then cut off (*pi_length); any other is refused at its column rather
 * than the text after it dropped. */
int line_end(const char *pstr_line, size_t *pi_length, Qel64_Intel64_EncodeError *p_error) {
    size_t i_length = *pi_length;
    const void *p_lf = i_length != 0 ? std::memchr(pstr_line, '\n', i_length) : nullptr;
    const void *p_cr = i_length != 0 ? std::memchr(pstr_line, '\r', i_length) : nullptr;
    if (p_lf != nullptr || p_cr != nullptr) {
        /* the first line end: LF or CR, whichever comes first */
        size_t i_lf =
            p_lf != nullptr ? static_cast<size_t>(static_cast<const char *>(p_lf) - pstr_line) : i_length;
        size_t i_cr =
            p_cr != nullptr ? static_cast<size_t>(static_cast<const char *>(p_cr) - pstr_line) : i_length;
        size_t i = i_lf < i_cr ? i_lf : i_cr;
        bool b_last = (pstr_line[i] == '\n' && i + 1 == i_length) ||
                      (pstr_line[i] == '\r' && i + 2 == i_length && pstr_line[i + 1] == '\n');
        if (!b_last)
            return Qel64_Intel64_Encoder_SetError(
                p_error, QEL64_ENC_ERR_SYNTAX, static_cast<int>(i) + 1, -1,
                "a line end inside the text: one line is encoded at a time");
        *pi_length = i;
    }
    return QEL64_ENC_OK;
}

} // namespace

int Qel64_Intel64_Encoder_EncodeLine(const Qel64_Intel64_Encoder *p_enc, const char *pstr_line,
                                     size_t i_length, int64_t i_address, uint8_t *pb_out, int *pi_length,
                                     Qel64_Intel64_EncodeError *p_error) {
    return encode_line(p_enc, pstr_line, i_length, i_address, pb_out, pi_length, p_error, true);
}

int Qel64_Intel64_Encoder_EncodeLineParsed(const Qel64_Intel64_Encoder *p_enc, const char *pstr_line,
                                           size_t i_length, int64_t i_address, uint8_t *pb_out,
                                           int *pi_length, Qel64_Intel64_EncodeError *p_error) {
    return encode_line(p_enc, pstr_line, i_length, i_address, pb_out, pi_length, p_error, false);
}
