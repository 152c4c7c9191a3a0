/* qel64_intel64_asmfile.cpp - the file assembler: lines into a flat binary.
 *
 * One pass parses every line: labels are defined at the item that follows
 * them, data and instructions whose bytes do not depend on their address
 * are encoded at once into a byte pool, and the rest (branches and
 * [rip + label]) are kept as items to place. Branches start short; each
 * relaxation pass lays every item out (linear) and lengthens the short
 * branches whose targets do not fit, until none changes. A last pass writes
 * the output, encoding the placed items at their final addresses. */
#include "qel64_intel64_asmfile.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "qel64_intel64_encoder_impl.h"

namespace {

/* One emitting line. */
struct Item {
    uint32_t u_line; /* 1-based line number */
    uint32_t u_text; /* offset of the line in the source */
    uint32_t u_pool; /* offset of its bytes in the pool, or of its Placed entry */
    uint32_t u_length;
};
/* u_pool holds an index into the placed items. A pool offset never reaches
 * it: the pool holds no more than the output, which QEL64_ASM_OUTPUT_LIMIT
 * keeps below 2^31 bytes. */
#define ITEM_PLACED 0x80000000u

/* An instruction whose bytes depend on where it lands. */
struct Placed {
    uint32_t u_item;
    uint32_t u_statement; /* offset of the instruction text in the source */
    int32_t i_symbol;     /* target label, or -1 for a number */
    int32_t i_operand;    /* operand that names it */
    int64_t i_target;     /* target of a number (an address) */
    uint8_t b_short;      /* length with a rel8 (or its only) form */
    uint8_t b_long;       /* length with a rel32 form, 0 when none */
    uint8_t b_is_long;
    uint8_t b_relative; /* a J form, else a rip reference */
    int32_t i_column;   /* column of the label or target operand */
};

struct Symbol {
    uint32_t u_name; /* offset in the source */
    uint32_t u_length;
    int64_t i_item;    /* item index the label stands before, -1 undefined */
    int64_t i_address; /* after layout */
    uint32_t u_line;
    int32_t i_column;
};

/* ---- Hash of source text ----------------------------------------------------
 * The label table and the line cache are fed by the source, which may be
 * made to collide: with a hash that anyone can compute, texts that agree in
 * the slot bits chain into one run and every lookup walks it, so the work
 * grows with the square of the names. So both hash with SipHash-1-3 under a
 * key drawn at random once per process: every bit depends on every byte and
 * on the key, and texts cannot be chosen to collide. The tables' order never
 * reaches the output, which stays the same from run to run. */
struct HashKey {
    uint64_t u_k0, u_k1;
};

HashKey draw_hash_key() {
    HashKey s_key = {0, 0};
    if (getentropy(&s_key, sizeof s_key) != 0) {
        /* no entropy source: what differs from run to run */
        struct timespec s_now = {};
        clock_gettime(CLOCK_REALTIME, &s_now);
        s_key.u_k0 = static_cast<uint64_t>(s_now.tv_nsec) * 0x9e3779b97f4a7c15ull ^
                     static_cast<uint64_t>(s_now.tv_sec);
        s_key.u_k1 = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&s_key);
    }
    return s_key;
}

const HashKey &hash_key() {
    static const HashKey s_key = draw_hash_key();
    return s_key;
}

inline uint64_t rotate_left(uint64_t u, int i_bits) {
    return (u << i_bits) | (u >> (64 - i_bits));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round() {
        v0 += v1;
        v1 = rotate_left(v1, 13) ^ v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate_left(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate_left(v1, 17) ^ v2;
        v2 = rotate_left(v2, 32);
    }
    void Absorb(uint64_t u_word) {
        v3 ^= u_word;
        Round();
        v0 ^= u_word;
    }
};

/* SipHash-1-3 of i_length bytes at p under the process's key. */
uint64_t hash_text(const char *p, size_t i_length) {
    const HashKey &s_key = hash_key();
    SipState s = {s_key.u_k0 ^ 0x736f6d6570736575ull, s_key.u_k1 ^ 0x646f72616e646f6dull,
                  s_key.u_k0 ^ 0x6c7967656e657261ull, s_key.u_k1 ^ 0x7465646279746573ull};
    size_t i = 0;
    for (; i + 8 <= i_length; i += 8) {
        uint64_t u_word;
        std::memcpy(&u_word, p + i, 8);
        s.Absorb(u_word);
    }
    uint64_t u_last = static_cast<uint64_t>(i_length) << 56;
    for (size_t k = 0; i + k < i_length; k++)
        u_last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
    s.Absorb(u_last);
    s.v2 ^= 0xff;
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

class SymbolTable {
  public:
    explicit SymbolTable(const char *p_text) : p_text_(p_text), slots_(1024, -1) {}
    /* The symbol of a name, created when new. */
    int32_t Find(uint32_t u_name, uint32_t u_length) {
        uint64_t u_hash = hash_text(p_text_ + u_name, u_length);
        size_t i_mask = slots_.size() - 1;
        for (size_t i_pos = u_hash & i_mask;; i_pos = (i_pos + 1) & i_mask) {
            int32_t i_sym = slots_[i_pos];
            if (i_sym < 0) {
                i_sym = static_cast<int32_t>(symbols_.size());
                symbols_.push_back({u_name, u_length, -1, 0, 0, 0});
                slots_[i_pos] = i_sym;
                if (2 * symbols_.size() > slots_.size())
                    Grow();
                return i_sym;
            }
            const Symbol &s_sym = symbols_[static_cast<size_t>(i_sym)];
            if (s_sym.u_length == u_length &&
                std::memcmp(p_text_ + s_sym.u_name, p_text_ + u_name, u_length) == 0)
                return i_sym;
        }
    }
    Symbol &operator[](int32_t i_sym) { return symbols_[static_cast<size_t>(i_sym)]; }
    std::vector<Symbol> &All() { return symbols_; }

  private:
    void Grow() {
        std::vector<int32_t> s_old;
        s_old.swap(slots_);
        slots_.assign(s_old.size() * 2, -1);
        std::vector<Symbol> s_syms;
        s_syms.swap(symbols_);
        for (const Symbol &s_sym : s_syms) {
            int32_t i_sym = Find(s_sym.u_name, s_sym.u_length);
            symbols_[static_cast<size_t>(i_sym)] = s_sym;
        }
    }
    const char *p_text_;
    std::vector<int32_t> slots_;
    std::vector<Symbol> symbols_;
};

/* The bytes of instruction texts already encoded. Real code repeats its
 * instructions (the .text of libc and libstdc++ holds one distinct line for
 * seven), and a statement without a label whose form has no relative
 * operand encodes to the same bytes wherever it stands, so a repeat takes
 * the first one's bytes in the pool. Up to kMaxEntries texts are kept. */
class LineCache {
  public:
    explicit LineCache(const char *p_text) : p_text_(p_text), slots_(1024, -1) {}
    static uint64_t Hash(const char *p, size_t i_length) { return hash_text(p, i_length); }
    struct Entry {
        uint64_t u_hash;
        uint32_t u_text;        /* offset of the text in the source */
        uint32_t u_text_length; /* its bytes */
        uint32_t u_pool;        /* offset of its encoded bytes in the pool */
        uint32_t u_bytes;       /* their count */
    };
    /* The entry of the text at u_text (u_length bytes), or nullptr. */
    const Entry *Find(uint32_t u_text, uint32_t u_length, uint64_t u_hash) const {
        size_t i_mask = slots_.size() - 1;
        for (size_t i_pos = u_hash & i_mask;; i_pos = (i_pos + 1) & i_mask) {
            int32_t i_entry = slots_[i_pos];
            if (i_entry < 0)
                return nullptr;
            const Entry &s_entry = entries_[static_cast<size_t>(i_entry)];
            if (s_entry.u_hash == u_hash && s_entry.u_text_length == u_length &&
                std::memcmp(p_text_ + s_entry.u_text, p_text_ + u_text, u_length) == 0)
                return &s_entry;
        }
    }
    /* Keeps where the bytes of the text are in the pool. */
    void Add(uint32_t u_text, uint32_t u_length, uint64_t u_hash, uint32_t u_pool, uint32_t u_bytes) {
        if (entries_.size() >= kMaxEntries)
            return;
        if (2 * (entries_.size() + 1) > slots_.size())
            Grow();
        entries_.push_back({u_hash, u_text, u_length, u_pool, u_bytes});
        Place(static_cast<int32_t>(entries_.size() - 1));
    }

  private:
    static constexpr size_t kMaxEntries = 1u << 18;
    void Place(int32_t i_entry) {
        size_t i_mask = slots_.size() - 1;
        size_t i_pos = entries_[static_cast<size_t>(i_entry)].u_hash & i_mask;
        while (slots_[i_pos] >= 0)
            i_pos = (i_pos + 1) & i_mask;
        slots_[i_pos] = i_entry;
    }
    void Grow() {
        slots_.assign(slots_.size() * 2, -1);
        for (size_t i = 0; i < entries_.size(); i++)
            Place(static_cast<int32_t>(i));
    }
    const char *p_text_;
    std::vector<int32_t> slots_;
    std::vector<Entry> entries_;
};

struct Assembler {
    const Qel64_Intel64_Encoder *p_enc;
    const char *p_text;
    size_t i_length;
    const char *pstr_filename;
    FILE *fp_errors;
    long i_errors = 0;
    size_t i_output_limit = QEL64_ASM_OUTPUT_LIMIT;
    uint64_t u_output = 0; /* bytes of the items so far, branches short */
    std::vector<Item> s_items;
    std::vector<Placed> s_placed;
    std::vector<uint8_t> s_pool;
    SymbolTable s_symbols;
    LineCache s_lines;

    Assembler(const Qel64_Intel64_Encoder *p_e, const char *p_t, size_t i_len, const char *pstr_name,
              FILE *fp_err)
        : p_enc(p_e), p_text(p_t), i_length(i_len), pstr_filename(pstr_name), fp_errors(fp_err),
          s_symbols(p_t), s_lines(p_t) {}

    void Error(uint32_t u_line, int i_column, const char *pstr_text) {
        i_errors++;
        if (fp_errors != nullptr)
            std::fprintf(fp_errors, "%s:%u:%d: error: %s\n", pstr_filename, u_line, i_column, pstr_text);
    }
};

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

bool name_start(char c) {
    return Qel64_Intel64_Encoder_IsNameStart(c);
}

bool name_char(char c) {
    return Qel64_Intel64_Encoder_IsNameChar(c);
}

bool word_is(const char *p, size_t i_len, std::string_view s_word) {
    if (i_len != s_word.size())
        return false;
    for (size_t i = 0; i < i_len; i++) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != s_word[i])
            return false;
    }
    return true;
}

/* The data directives and the bytes of one value. Only db takes quoted
 * strings: GNU as reads a string after .byte as a number, not as its
 * bytes. */
struct DataWord {
    std::string_view s_word;
    unsigned u_bytes;
    bool b_strings;
};
constexpr DataWord s_data_words[] = {
    {"db", 1, true},     {"dw", 2, false},    {"dd", 4, false},    {"dq", 8, false},
    {".byte", 1, false}, {".word", 2, false}, {".long", 4, false}, {".quad", 8, false},
};

/* The first characters of the data words, lower and upper case: most
 * statements are instructions, told apart by their first character. */
struct DataFirsts {
    bool b_first[256] = {};
    constexpr DataFirsts() {
        for (const DataWord &s_word : s_data_words) {
            unsigned char c = static_cast<unsigned char>(s_word.s_word[0]);
            b_first[c] = true;
            if (c >= 'a' && c <= 'z')
                b_first[c - 'a' + 'A'] = true;
        }
    }
};
constexpr DataFirsts s_data_firsts;

/* Appends one string's bytes, "..." with \\ \" \n \t \r \0 escapes. */
bool data_string(Assembler *p_asm, uint32_t u_line, size_t i_line, size_t *pi_pos, size_t i_end) {
    const char *p = p_asm->p_text;
    size_t i_pos = *pi_pos + 1;
    while (i_pos < i_end && p[i_pos] != '"') {
        char c = p[i_pos++];
        if (c == '\\' && i_pos < i_end) {
            char e = p[i_pos++];
            c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
            if (e != 'n' && e != 't' && e != 'r' && e != '0' && e != '\\' && e != '"') {
                p_asm->Error(u_line, static_cast<int>(i_pos - 1 - i_line), "unknown escape in a string");
                return false;
            }
        }
        p_asm->s_pool.push_back(static_cast<uint8_t>(c));
    }
    if (i_pos >= i_end) {
        p_asm->Error(u_line, static_cast<int>(*pi_pos - i_line + 1), "string without its closing '\"'");
        return false;
    }
    *pi_pos = i_pos + 1;
    return true;
}

bool value_fits(int64_t i_value, unsigned u_bytes) {
    if (u_bytes >= 8)
        return true;
    int64_t i_limit = static_cast<int64_t>(1) << (8 * u_bytes - 1);
    return i_value >= -i_limit && i_value < 2 * i_limit;
}

/* The end of the statement: the comment or the line end, outside strings. */
size_t statement_end(const char *p, size_t i_pos, size_t i_end) {
    bool b_string = false;
    for (; i_pos < i_end; i_pos++) {
        char c = p[i_pos];
        if (b_string && c == '\\')
            i_pos++;
        else if (c == '"')
            b_string = !b_string;
        else if (!b_string && (c == ';' || c == '#'))
            return i_pos;
    }
    return i_end;
}

/* A data statement's values into the pool. */
void data_statement(Assembler *p_asm, const DataWord &s_word, uint32_t u_line, size_t i_line, size_t i_pos,
                    size_t i_end) {
    const char *p = p_asm->p_text;
    i_end = statement_end(p, i_pos, i_end);
    for (;;) {
        /* the pool holds no more than the output: past the limit, the
         * statement stops and the line is refused (parse_all) */
        if (p_asm->s_pool.size() > p_asm->i_output_limit)
            return;
        while (i_pos < i_end && is_space(p[i_pos]))
            i_pos++;
        int i_column = static_cast<int>(i_pos - i_line + 1);
        if (i_pos < i_end && p[i_pos] == '"') {
            if (!s_word.b_strings) {
                p_asm->Error(u_line, i_column, "a quoted string is taken by db only");
                return;
            }
            if (!data_string(p_asm, u_line, i_line, &i_pos, i_end))
                return;
        } else {
            Qel64_Intel64_EncodeError s_error;
            int64_t i_value = 0;
            size_t i_used = 0;
            if (Qel64_Intel64_Encoder_ParseValue(p + i_pos, i_end - i_pos, i_column, &i_value, &i_used,
                                                 &s_error) != QEL64_ENC_OK) {
                p_asm->Error(u_line, s_error.i_column, s_error.str_text);
                return;
            }
            if (!value_fits(i_value, s_word.u_bytes)) {
                p_asm->Error(u_line, i_column, "value out of range for its size");
                return;
            }
            for (unsigned u = 0; u < s_word.u_bytes; u++)
                p_asm->s_pool.push_back(static_cast<uint8_t>(static_cast<uint64_t>(i_value) >> (8 * u)));
            i_pos += i_used;
        }
        while (i_pos < i_end && is_space(p[i_pos]))
            i_pos++;
        if (i_pos >= i_end)
            return;
        if (p[i_pos] != ',') {
            p_asm->Error(u_line, static_cast<int>(i_pos - i_line + 1), "',' or end of line expected");
            return;
        }
        i_pos++;
    }
}

void add_item(Assembler *p_asm, uint32_t u_line, size_t i_line, uint32_t u_pool, uint32_t u_length) {
    p_asm->s_items.push_back({u_line, static_cast<uint32_t>(i_line), u_pool, u_length});
    p_asm->u_output += u_length;
}

/* An output past the limit: the error on the line where it passes, or on
 * the file (u_line 0) when the relaxation's longer branches pass it. */
void output_too_large(Assembler *p_asm, uint32_t u_line) {
    char str_text[96];
    std::snprintf(str_text, sizeof str_text,
                  "the output would be larger than %zu bytes, the most qelasm writes", p_asm->i_output_limit);
    if (u_line > 0) {
        p_asm->Error(u_line, 1, str_text);
        return;
    }
    p_asm->i_errors++;
    if (p_asm->fp_errors != nullptr)
        std::fprintf(p_asm->fp_errors, "%s: error: %s\n", p_asm->pstr_filename, str_text);
}

/* The operand of a parsed line that names a label, -1 none, -2 more. */
int label_operand(const Qel64EncTextLine &s_line) {
    int i_found = -1;
    for (int i = 0; i < s_line.i_operands; i++) {
        if (s_line.s_operand[i].pstr_label == nullptr)
            continue;
        if (i_found >= 0)
            return -2;
        i_found = i;
    }
    return i_found;
}

/* Where a branch written with a number goes: the operand it stands in. */
int number_target_operand(const Qel64EncTextLine &s_line) {
    for (int i = 0; i < s_line.i_operands; i++)
        if (s_line.s_operand[i].s_op.b_kind == QEL64_OPERAND_IMM)
            return i;
    return -1;
}

void report(Assembler *p_asm, uint32_t u_line, const Qel64_Intel64_EncodeError &s_error) {
    p_asm->Error(u_line, s_error.i_column, s_error.str_text);
}

/* An instruction: encoded now when its bytes do not depend on its address,
 * else kept as a placed item with its short and long lengths. */
void instruction_statement(Assembler *p_asm, uint32_t u_line, size_t i_line, size_t i_pos, size_t i_end) {
    uint32_t u_text = static_cast<uint32_t>(i_pos), u_text_length = static_cast<uint32_t>(i_end - i_pos);
    uint64_t u_hash = LineCache::Hash(p_asm->p_text + i_pos, u_text_length);
    if (const LineCache::Entry *p_seen = p_asm->s_lines.Find(u_text, u_text_length, u_hash)) {
        add_item(p_asm, u_line, i_line, p_seen->u_pool, p_seen->u_bytes);
        return;
    }
    Qel64EncTextLine s_line;
    Qel64_Intel64_EncodeError s_error;
    int i_base = static_cast<int>(i_pos - i_line + 1);
    if (Qel64_Intel64_Encoder_ParseInstruction(p_asm->p_text + i_pos, i_end - i_pos, i_base, &s_line,
                                               &s_error) != QEL64_ENC_OK) {
        report(p_asm, u_line, s_error);
        return;
    }
    int i_label = label_operand(s_line);
    if (i_label == -2) {
        p_asm->Error(u_line, i_base, "an instruction takes at most one label");
        return;
    }
    Placed s_placed = {};
    s_placed.u_statement = static_cast<uint32_t>(i_pos);
    s_placed.i_symbol = -1;
    s_placed.i_operand = i_label;
    if (i_label >= 0) {
        Qel64EncTextOperand &s_op = s_line.s_operand[i_label];
        s_placed.i_symbol = p_asm->s_symbols.Find(static_cast<uint32_t>(s_op.pstr_label - p_asm->p_text),
                                                  static_cast<uint32_t>(s_op.i_label_length));
        s_placed.i_column = s_op.i_column;
        s_op.s_op.i_value = 0; /* a target at address 0 fits rel8 from address 0 */
    }
    uint8_t b_bytes[QEL64_ENC_MAX_BYTES];
    int i_length = 0, i_form = -1;
    if (Qel64_Intel64_Encoder_EncodeParsed(p_asm->p_enc, &s_line, 0, 0, b_bytes, &i_length, &i_form,
                                           &s_error) != QEL64_ENC_OK) {
        report(p_asm, u_line, s_error);
        return;
    }
    bool b_relative = Qel64_Intel64_Encoder_FormIsRelative(p_asm->p_enc, i_form);
    if (i_label < 0 && !b_relative) {
        uint32_t u_pool = static_cast<uint32_t>(p_asm->s_pool.size());
        p_asm->s_pool.resize(u_pool + static_cast<size_t>(i_length));
        for (int i = 0; i < i_length; i++)
            p_asm->s_pool[u_pool + static_cast<size_t>(i)] = b_bytes[i];
        add_item(p_asm, u_line, i_line, u_pool, static_cast<uint32_t>(i_length));
        p_asm->s_lines.Add(u_text, u_text_length, u_hash, u_pool, static_cast<uint32_t>(i_length));
        return;
    }
    if (i_label < 0) {
        /* a branch to a number: the lengths come from a target that fits */
        s_placed.i_operand = number_target_operand(s_line);
        Qel64EncTextOperand &s_op = s_line.s_operand[s_placed.i_operand];
        s_placed.i_target = s_op.s_op.i_value;
        s_placed.i_column = s_op.i_column;
        s_op.s_op.i_value = 0;
        Qel64_Intel64_Encoder_EncodeParsed(p_asm->p_enc, &s_line, 0, 0, b_bytes, &i_length, &i_form,
                                           &s_error);
    }
    s_placed.b_relative = b_relative ? 1 : 0;
    s_placed.b_short = static_cast<uint8_t>(i_length);
    if (b_relative) {
        int i_long = 0;
        if (Qel64_Intel64_Encoder_EncodeParsed(p_asm->p_enc, &s_line, 0, QEL64_ENCODE_REL_LONG, b_bytes,
                                               &i_long, &i_form, nullptr) == QEL64_ENC_OK)
            s_placed.b_long = static_cast<uint8_t>(i_long);
    }
    s_placed.u_item = static_cast<uint32_t>(p_asm->s_items.size());
    add_item(p_asm, u_line, i_line, ITEM_PLACED | static_cast<uint32_t>(p_asm->s_placed.size()),
             static_cast<uint32_t>(i_length));
    p_asm->s_placed.push_back(s_placed);
}

/* Labels at the start of a statement: name ":" ... */
size_t define_labels(Assembler *p_asm, uint32_t u_line, size_t i_line, size_t i_pos, size_t i_end) {
    const char *p = p_asm->p_text;
    for (;;) {
        while (i_pos < i_end && is_space(p[i_pos]))
            i_pos++;
        if (i_pos >= i_end || !name_start(p[i_pos]))
            return i_pos;
        size_t i_name_end = i_pos;
        while (i_name_end < i_end && name_char(p[i_name_end]))
            i_name_end++;
        if (i_name_end >= i_end || p[i_name_end] != ':')
            return i_pos;
        int32_t i_sym =
            p_asm->s_symbols.Find(static_cast<uint32_t>(i_pos), static_cast<uint32_t>(i_name_end - i_pos));
        Symbol &s_sym = p_asm->s_symbols[i_sym];
        int i_column = static_cast<int>(i_pos - i_line + 1);
        if (s_sym.i_item >= 0) {
            char str_text[96];
            std::snprintf(str_text, sizeof str_text, "label defined twice (first on line %u)", s_sym.u_line);
            p_asm->Error(u_line, i_column, str_text);
        } else {
            s_sym.i_item = static_cast<int64_t>(p_asm->s_items.size());
            s_sym.u_line = u_line;
            s_sym.i_column = i_column;
        }
        i_pos = i_name_end + 1;
    }
}

void statement(Assembler *p_asm, uint32_t u_line, size_t i_line, size_t i_end) {
    const char *p = p_asm->p_text;
    size_t i_pos = define_labels(p_asm, u_line, i_line, i_line, i_end);
    if (i_pos >= i_end || p[i_pos] == ';' || p[i_pos] == '#' || p[i_pos] == '\r')
        return;
    size_t i_word_end = i_pos;
    while (i_word_end < i_end && name_char(p[i_word_end]))
        i_word_end++;
    const bool b_data = s_data_firsts.b_first[static_cast<unsigned char>(p[i_pos])];
    for (size_t i = 0; b_data && i < sizeof s_data_words / sizeof s_data_words[0]; i++) {
        const DataWord &s_word = s_data_words[i];
        if (word_is(p + i_pos, i_word_end - i_pos, s_word.s_word)) {
            uint32_t u_pool = static_cast<uint32_t>(p_asm->s_pool.size());
            data_statement(p_asm, s_word, u_line, i_line, i_word_end, i_end);
            add_item(p_asm, u_line, i_line, u_pool, static_cast<uint32_t>(p_asm->s_pool.size() - u_pool));
            return;
        }
    }
    if (word_is(p + i_pos, i_word_end - i_pos, ".intel_syntax"))
        return;
    if (p[i_pos] == '.') {
        p_asm->Error(u_line, static_cast<int>(i_pos - i_line + 1), "unknown directive");
        return;
    }
    instruction_statement(p_asm, u_line, i_line, i_pos, i_end);
}

void parse_all(Assembler *p_asm) {
    size_t i_line = 0;
    uint32_t u_line = 1;
    const bool b_any_cr = std::memchr(p_asm->p_text, '\r', p_asm->i_length) != nullptr;
    while (i_line < p_asm->i_length) {
        const char *p_newline =
            static_cast<const char *>(std::memchr(p_asm->p_text + i_line, '\n', p_asm->i_length - i_line));
        size_t i_end =
            p_newline != nullptr ? static_cast<size_t>(p_newline - p_asm->p_text) : p_asm->i_length;
        /* a CRLF line ends before its '\r' */
        size_t i_text_end = i_end > i_line && p_asm->p_text[i_end - 1] == '\r' ? i_end - 1 : i_end;
        /* Lines end in LF or CR LF. A CR anywhere else (an old Mac line end,
         * a stray one) is an error, not a line end that hides what follows
         * it; only the labels before it are defined, so that it is the
         * line's one error. */
        const char *p_cr =
            b_any_cr
                ? static_cast<const char *>(std::memchr(p_asm->p_text + i_line, '\r', i_text_end - i_line))
                : nullptr;
        if (p_cr != nullptr) {
            size_t i_cr = static_cast<size_t>(p_cr - p_asm->p_text);
            p_asm->Error(u_line, static_cast<int>(i_cr - i_line + 1),
                         "a carriage return that ends no line (CR without LF)");
            define_labels(p_asm, u_line, i_line, i_line, i_cr);
        } else {
            statement(p_asm, u_line, i_line, i_text_end);
        }
        if (p_asm->u_output > p_asm->i_output_limit) {
            output_too_large(p_asm, u_line);
            return;
        }
        i_line = i_end + 1;
        u_line++;
    }
}

/* ---- Layout --------------------------------------------------------------- */

void resolve_symbols(Assembler *p_asm) {
    for (const Placed &s_placed : p_asm->s_placed) {
        if (s_placed.i_symbol < 0)
            continue;
        Symbol &s_sym = p_asm->s_symbols[s_placed.i_symbol];
        if (s_sym.i_item < 0) {
            char str_text[96];
            std::snprintf(str_text, sizeof str_text, "undefined label '%.*s'",
                          static_cast<int>(s_sym.u_length), p_asm->p_text + s_sym.u_name);
            p_asm->Error(p_asm->s_items[s_placed.u_item].u_line, s_placed.i_column, str_text);
        }
    }
}

/* Addresses of every label at the current lengths; returns the total size. */
uint64_t lay_out(Assembler *p_asm, std::vector<uint64_t> *p_addresses) {
    uint64_t u_address = 0;
    for (size_t i = 0; i < p_asm->s_items.size(); i++) {
        (*p_addresses)[i] = u_address;
        u_address += p_asm->s_items[i].u_length;
    }
    (*p_addresses)[p_asm->s_items.size()] = u_address;
    for (Symbol &s_sym : p_asm->s_symbols.All())
        if (s_sym.i_item >= 0)
            s_sym.i_address = static_cast<int64_t>((*p_addresses)[static_cast<size_t>(s_sym.i_item)]);
    return u_address;
}

int64_t target_of(Assembler *p_asm, const Placed &s_placed) {
    return s_placed.i_symbol >= 0 ? p_asm->s_symbols[s_placed.i_symbol].i_address : s_placed.i_target;
}

/* Lengthens every short branch whose target is out of rel8 reach; true
 * when one changed. */
bool relax_once(Assembler *p_asm, const std::vector<uint64_t> &s_addresses) {
    bool b_changed = false;
    for (Placed &s_placed : p_asm->s_placed) {
        if (!s_placed.b_relative || s_placed.b_is_long || s_placed.b_long == 0 ||
            s_placed.b_long == s_placed.b_short)
            continue;
        int64_t i_end = static_cast<int64_t>(s_addresses[s_placed.u_item]) + s_placed.b_short;
        int64_t i_offset = target_of(p_asm, s_placed) - i_end;
        if (i_offset >= -128 && i_offset <= 127)
            continue;
        s_placed.b_is_long = 1;
        p_asm->s_items[s_placed.u_item].u_length = s_placed.b_long;
        b_changed = true;
    }
    return b_changed;
}

/* ---- Output ---------------------------------------------------------------- */

/* Encodes a placed item at its address; its length must be as laid out. */
bool encode_placed(Assembler *p_asm, const Placed &s_placed, uint64_t u_address, uint8_t *pb_out) {
    const Item &s_item = p_asm->s_items[s_placed.u_item];
    size_t i_line_end = s_placed.u_statement;
    while (i_line_end < p_asm->i_length && p_asm->p_text[i_line_end] != '\n')
        i_line_end++;
    Qel64EncTextLine s_line;
    Qel64_Intel64_EncodeError s_error;
    int i_base = static_cast<int>(s_placed.u_statement - s_item.u_text + 1);
    Qel64_Intel64_Encoder_ParseInstruction(p_asm->p_text + s_placed.u_statement,
                                           i_line_end - s_placed.u_statement, i_base, &s_line, &s_error);
    s_line.s_operand[s_placed.i_operand].s_op.i_value = target_of(p_asm, s_placed);
    int i_length = 0, i_form = -1;
    int i_options = s_placed.b_is_long ? QEL64_ENCODE_REL_LONG : 0;
    if (Qel64_Intel64_Encoder_EncodeParsed(p_asm->p_enc, &s_line, static_cast<int64_t>(u_address), i_options,
                                           pb_out, &i_length, &i_form, &s_error) != QEL64_ENC_OK) {
        report(p_asm, s_item.u_line, s_error);
        return false;
    }
    if (static_cast<uint32_t>(i_length) != s_item.u_length) {
        p_asm->Error(s_item.u_line, i_base, "internal error: the instruction changed its length");
        return false;
    }
    return true;
}

/* Listing line: LINE \t OFFSET(8 hex) \t HEX \t TEXT \n */
void list_item(const Assembler &s_asm, const Item &s_item, uint64_t u_address, const uint8_t *pb_bytes,
               std::vector<char> *p_list) {
    static const char str_hex[] = "0123456789abcdef";
    char str_head[48];
    int i_head = std::snprintf(str_head, sizeof str_head, "%u\t%08llx\t", s_item.u_line,
                               static_cast<unsigned long long>(u_address));
    p_list->insert(p_list->end(), str_head, str_head + i_head);
    for (uint32_t u = 0; u < s_item.u_length; u++) {
        p_list->push_back(str_hex[pb_bytes[u] >> 4]);
        p_list->push_back(str_hex[pb_bytes[u] & 15]);
    }
    p_list->push_back('\t');
    size_t i_end = s_item.u_text;
    while (i_end < s_asm.i_length && s_asm.p_text[i_end] != '\n')
        i_end++;
    if (i_end > s_item.u_text && s_asm.p_text[i_end - 1] == '\r')
        i_end--;
    p_list->insert(p_list->end(), s_asm.p_text + s_item.u_text, s_asm.p_text + i_end);
    p_list->push_back('\n');
}

/* The listing of every item that emits bytes, in blocks of about 64 KiB;
 * false when a write fails (errno tells why). */
bool write_listing(const Assembler &s_asm, const std::vector<uint64_t> &s_addresses, const uint8_t *pb_output,
                   FILE *fp_listing) {
    std::vector<char> s_list;
    for (size_t i = 0; i < s_asm.s_items.size(); i++) {
        const Item &s_item = s_asm.s_items[i];
        if (s_item.u_length == 0)
            continue;
        list_item(s_asm, s_item, s_addresses[i], pb_output + s_addresses[i], &s_list);
        if (s_list.size() >= (1u << 16)) {
            if (std::fwrite(s_list.data(), 1, s_list.size(), fp_listing) != s_list.size())
                return false;
            s_list.clear();
        }
    }
    return std::fwrite(s_list.data(), 1, s_list.size(), fp_listing) == s_list.size() &&
           std::fflush(fp_listing) == 0;
}

/* The output bytes, encoding the placed items at their addresses; false
 * after an error. */
bool write_output(Assembler *p_asm, const std::vector<uint64_t> &s_addresses, uint8_t *pb_output) {
    bool b_ok = true;
    for (size_t i = 0; i < p_asm->s_items.size(); i++) {
        const Item &s_item = p_asm->s_items[i];
        uint8_t *pb_at = pb_output + s_addresses[i];
        if ((s_item.u_pool & ITEM_PLACED) != 0)
            b_ok =
                encode_placed(p_asm, p_asm->s_placed[s_item.u_pool & ~ITEM_PLACED], s_addresses[i], pb_at) &&
                b_ok;
        else if (s_item.u_length > 0)
            std::memcpy(pb_at, p_asm->s_pool.data() + s_item.u_pool, s_item.u_length);
    }
    return b_ok;
}

/* The most output bytes (see Qel64_Intel64_AssembleText_SetOutputLimit). */
std::atomic<size_t> g_i_output_limit{QEL64_ASM_OUTPUT_LIMIT};

} // namespace

size_t Qel64_Intel64_AssembleText_SetOutputLimit(size_t i_bytes) {
    return g_i_output_limit.exchange(i_bytes);
}

long Qel64_Intel64_AssembleText(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text, size_t i_length,
                                const char *pstr_filename, FILE *fp_errors, FILE *fp_listing,
                                uint8_t **ppb_output, size_t *pi_output) {
    *ppb_output = nullptr;
    *pi_output = 0;
    if (i_length >= ITEM_PLACED) {
        if (fp_errors != nullptr)
            std::fprintf(fp_errors, "%s: error: the source is larger than 2 GiB\n", pstr_filename);
        return 1;
    }
    try {
        Assembler s_asm(p_enc, pstr_text, i_length, pstr_filename, fp_errors);
        s_asm.i_output_limit = std::min<size_t>(g_i_output_limit.load(), QEL64_ASM_OUTPUT_LIMIT);
        s_asm.s_items.reserve(i_length / 24 + 16);
        s_asm.s_pool.reserve(std::min(i_length / 6 + 16, s_asm.i_output_limit + 1));
        parse_all(&s_asm);
        resolve_symbols(&s_asm);
        if (s_asm.i_errors > 0)
            return s_asm.i_errors;
        std::vector<uint64_t> s_addresses(s_asm.s_items.size() + 1);
        uint64_t u_size = lay_out(&s_asm, &s_addresses);
        while (relax_once(&s_asm, s_addresses))
            u_size = lay_out(&s_asm, &s_addresses);
        if (u_size > s_asm.i_output_limit) {
            /* the branches lengthened by the relaxation passed the limit */
            output_too_large(&s_asm, 0);
            return s_asm.i_errors;
        }
        auto *pb_output = static_cast<uint8_t *>(std::malloc(u_size > 0 ? u_size : 1));
        if (pb_output == nullptr)
            return QEL64_ASM_NOMEM;
        if (!write_output(&s_asm, s_addresses, pb_output)) {
            std::free(pb_output);
            return s_asm.i_errors;
        }
        if (fp_listing != nullptr && !write_listing(s_asm, s_addresses, pb_output, fp_listing)) {
            std::free(pb_output);
            return QEL64_ASM_LISTING_FAILED;
        }
        *ppb_output = pb_output;
        *pi_output = u_size;
        return 0;
    } catch (const std::bad_alloc &) {
        return QEL64_ASM_NOMEM;
    }
}
