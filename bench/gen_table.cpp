/* gen_table.cpp - writes a generated instruction table for the benchmarks.
 *
 * Usage: qel64_gen_table FORMS [MNEMONICS [SEED]] > table.csv
 *
 * Every data line has the 25 columns of a real table: an ISA tag, lower-case
 * hex prefix, REX and opcode bytes, decimal ModRM and width fields, an
 * upper-case mnemonic, operand method and size keywords that the compiler's
 * tables hold, the duplication flag, a priority, "-", d64 or f64, and a
 * description. Forms of one mnemonic come in short runs, as in a table
 * grouped by instruction, and a few mnemonics own most forms, as mov and the
 * vector moves do; with as many names as forms each form has its own. The
 * output depends on the arguments only. */
#include "gen_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// clang-format off
const char *const s_bases[] = {
    "mov", "push", "pop", "add", "adc", "sub", "sbb", "and", "or", "xor", "cmp", "test", "inc", "dec",
    "neg", "not", "mul", "imul", "div", "idiv", "shl", "shr", "sar", "rol", "ror", "rcl", "rcr", "lea",
    "nop", "jmp", "call", "ret", "jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "ja", "js", "jns", "jp",
    "jnp", "jl", "jge", "jle", "jg", "cmov", "set", "xchg", "cmpxchg", "xadd", "bswap", "bt", "bts",
    "btr", "btc", "bsf", "bsr", "lzcnt", "tzcnt", "popcnt", "movzx", "movsx", "movsxd", "cbw", "cwde",
    "cdqe", "cwd", "cdq", "cqo", "enter", "leave", "int", "syscall", "sysret", "cpuid", "rdtsc", "hlt",
    "fadd", "fsub", "fmul", "fdiv", "fld", "fst", "fstp", "fild", "fist", "fcom", "fxch", "fsqrt",
    "movap", "movup", "movs", "addp", "subp", "mulp", "divp", "sqrtp", "maxp", "minp", "andp", "orp",
    "xorp", "cmpp", "shufp", "unpcklp", "unpckhp", "cvtdq2p", "cvtp", "cvts", "padd", "psub", "pmull",
    "pmulh", "pand", "pandn", "por", "pxor", "psll", "psrl", "psra", "pcmpeq", "pcmpgt", "pmaxs",
    "pmins", "pmaxu", "pminu", "pshuf", "punpckl", "punpckh", "packss", "packus", "pavg", "psadbw",
    "pabs", "psign", "palignr", "pblend", "pbroadcast", "pgather", "pscatter", "pperm", "pternlog",
    "fmadd132", "fmadd213", "fmadd231", "fmsub132", "fmsub213", "fnmadd231", "aesenc", "aesdec",
    "sha1rnds4", "sha256msg1", "crc32", "pclmulqdq", "rdrand", "rdseed", "xsave", "xrstor", "kmov",
    "kand", "kor", "kxor", "knot", "kshiftl", "kshiftr", "kortest", "compress", "expand", "permil",
    "perm2f128", "insertf128", "extractf128", "broadcast", "maskmov", "gather", "scatter", "dpbusd",
};
const char *const s_prefixes[] = {"", "v", "vp", "k", "x"};
const char *const s_suffixes[] = {"", "b", "w", "d", "q", "s", "ps", "pd", "ss", "sd", "x", "y", "z",
                                  "dq", "hw", "lw", "ph", "sh", "bw", "wd", "dqx", "i", "u", "ud"};

/* Operand pairs as real forms spell them: method keyword, size keyword. */
const char *const s_operands[][2] = {
    {"G", "v"}, {"E", "v"}, {"G", "b"}, {"E", "b"}, {"I", "z"}, {"I", "b"}, {"V", "ps"}, {"W", "ps"},
    {"V", "pd"}, {"W", "pd"}, {"V", "ss"}, {"W", "sd"}, {"V", "dq"}, {"W", "dq"}, {"P", "q"}, {"Q", "q"},
    {"M", "p"}, {"J", "z"}, {"J", "b"}, {"O", "v"}, {"S", "w"}, {"C", "d"}, {"D", "d"}, {"R", "q"},
    {"U", "ps"}, {"N", "q"}, {"X", "b"}, {"Y", "b"}, {"F", "v"}, {"A", "p"}, {"T", "d"}, {"M", "a"},
    {"rax", "-"}, {"eax", "-"}, {"ax", "-"}, {"al", "-"}, {"cl", "-"}, {"dx", "-"}, {"rcx", "-"},
    {"r8", "-"}, {"r11d", "-"}, {"r15", "-"}, {"es", "-"}, {"fs", "-"}, {"gs", "-"}, {"st0", "-"},
    {"st7", "-"}, {"1", "-"}, {"E", "w"}, {"G", "z"}, {"M", "t"}, {"M", "h"}, {"M", "r"}, {"E", "s"},
};
const char *const s_words[] = {"move", "add", "compare", "packed", "scalar", "single", "double", "integer",
                               "with", "sign", "zero", "extend", "to", "from", "register", "memory",
                               "immediate", "and", "store", "load", "shift", "rotate", "by", "mask"};
// clang-format on

/* splitmix64: small, fast and fully determined by its seed. */
std::uint64_t NextRandom(std::uint64_t *pu_state) {
    std::uint64_t u_z = (*pu_state += 0x9E3779B97F4A7C15ull);
    u_z = (u_z ^ (u_z >> 30)) * 0xBF58476D1CE4E5B9ull;
    u_z = (u_z ^ (u_z >> 27)) * 0x94D049BB133111EBull;
    return u_z ^ (u_z >> 31);
}

int Below(std::uint64_t *pu_state, int i_limit) {
    return static_cast<int>(NextRandom(pu_state) % static_cast<std::uint64_t>(i_limit));
}

/* Every distinct name of prefix + base + suffix up to 20 bytes, in a fixed
 * order. */
std::vector<std::string> AllNames() {
    std::vector<std::string> s_names;
    for (const char *pstr_base : s_bases)
        for (const char *pstr_prefix : s_prefixes)
            for (const char *pstr_suffix : s_suffixes) {
                std::string s_name = std::string(pstr_prefix) + pstr_base + pstr_suffix;
                if (s_name.size() <= 20)
                    s_names.push_back(s_name);
            }
    std::sort(s_names.begin(), s_names.end());
    s_names.erase(std::unique(s_names.begin(), s_names.end()), s_names.end());
    return s_names;
}

void Upper(std::string *ps_name) {
    for (char &c : *ps_name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

/* Past the real names: a real name of at most 12 bytes, a '.' (which no
 * real name holds) and a base-36 number, so every name stays distinct and
 * within 20 bytes. */
void AddNumberedNames(std::vector<std::string> *ps_names, size_t i_count) {
    std::vector<std::string> s_short;
    for (const std::string &s_name : *ps_names)
        if (s_name.size() <= 12)
            s_short.push_back(s_name);
    for (size_t i_number = 0; ps_names->size() < i_count; i_number++) {
        std::string s_digits;
        for (size_t i_rest = i_number / s_short.size(); s_digits.empty() || i_rest > 0; i_rest /= 36)
            s_digits.insert(s_digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[i_rest % 36]);
        ps_names->push_back(s_short[i_number % s_short.size()] + "." + s_digits);
    }
}

} // namespace

int Qel64_Bench_GenerateTable(FILE *fp_out, long i_forms, int i_mnemonics, std::uint64_t u_seed) {
    std::vector<std::string> s_names = AllNames();
    if (i_mnemonics < 1 || i_forms < 0)
        return -1;
    std::uint64_t u_state = u_seed;
    /* A seeded shuffle picks which names take part and which are common. */
    for (size_t i = s_names.size() - 1; i > 0; i--)
        std::swap(s_names[i], s_names[static_cast<size_t>(NextRandom(&u_state) % (i + 1))]);
    if (static_cast<size_t>(i_mnemonics) > s_names.size())
        AddNumberedNames(&s_names, static_cast<size_t>(i_mnemonics));
    s_names.resize(static_cast<size_t>(i_mnemonics));
    /* As many names as forms: each name owns one form. */
    const bool b_single = i_mnemonics >= i_forms;
    for (std::string &s_name : s_names)
        Upper(&s_name);

    std::fprintf(fp_out, "# generated instruction table: %ld forms, %d mnemonics, seed %llu\n", i_forms,
                 i_mnemonics, static_cast<unsigned long long>(u_seed));
    long i_line = 0;
    int i_fresh = 0;
    while (i_line < i_forms) {
        /* Each name first gets one run in turn; after that the square of a
         * uniform draw favours the first names, so a few own many forms and
         * most own a handful. */
        int i_pick;
        if (i_fresh < i_mnemonics) {
            i_pick = i_fresh++;
        } else {
            double d_u1 = Below(&u_state, 1 << 20) / double(1 << 20);
            double d_u2 = Below(&u_state, 1 << 20) / double(1 << 20);
            i_pick = static_cast<int>(static_cast<double>(i_mnemonics) * d_u1 * d_u2);
        }
        const char *pstr_name = s_names[static_cast<size_t>(i_pick)].c_str();
        int i_run = b_single ? 1 : 1 + Below(&u_state, 6);
        for (int i_form = 0; i_form < i_run && i_line < i_forms; i_form++, i_line++) {
            if (i_line % 500 == 0)
                std::fprintf(fp_out, "# group %ld\n", i_line / 500);
            static const char *const s_prefix[] = {"0", "0", "0", "66", "f2", "f3"};
            static const char *const s_rex[] = {"0", "0", "48", "40", "44", "4c"};
            static const char *const s_restrict[] = {"-", "-", "-", "-", "-", "-", "d64", "d64", "f64", "-"};
            /* Each draw is its own statement so that the order of draws, and
             * with it the output, never depends on the compiler. */
            int i_isa = 1 + Below(&u_state, 9);
            const char *pstr_prefix = s_prefix[Below(&u_state, 6)];
            const char *pstr_rex = s_rex[Below(&u_state, 6)];
            int i_opcodes = 1 + Below(&u_state, 3);
            int i_op1 = i_opcodes > 1 ? 0x0f : Below(&u_state, 256);
            int i_op2 = i_opcodes > 1 ? Below(&u_state, 256) : 0;
            int i_op3 = i_opcodes > 2 ? Below(&u_state, 256) : 0;
            int i_mod = Below(&u_state, 5) - 1;
            int i_reg = Below(&u_state, 9) - 1;
            int i_rm = i_mod < 0 ? -1 : Below(&u_state, 8);
            int i_fpu = Below(&u_state, 8) == 0 ? 0xd8 + Below(&u_state, 8) : 0;
            int i_bits = 8 << Below(&u_state, 4);
            int i_option = Below(&u_state, 4);
            int i_operands = Below(&u_state, 4);
            const char *const *s_op[3];
            for (int i_op = 0; i_op < 3; i_op++) {
                static const char *const s_none[2] = {"-", "-"};
                s_op[i_op] = i_op < i_operands
                                 ? s_operands[Below(&u_state, static_cast<int>(std::size(s_operands)))]
                                 : s_none;
            }
            const char *pstr_dup = Below(&u_state, 10) == 0 ? "-" : "+";
            int i_priority = Below(&u_state, 41);
            const char *pstr_restrict = s_restrict[Below(&u_state, 10)];
            std::fprintf(fp_out,
                         "%d,%s,%s,%d,%02x,%02x,%02x,%d,%d,%d,%x,%d,%s,%d,%d,%s,%s,%s,%s,%s,%s,%s,%d,%s,",
                         i_isa, pstr_prefix, pstr_rex, i_opcodes, i_op1, i_op2, i_op3, i_mod, i_reg, i_rm,
                         i_fpu, i_bits, pstr_name, i_option, i_operands, s_op[0][0], s_op[0][1], s_op[1][0],
                         s_op[1][1], s_op[2][0], s_op[2][1], pstr_dup, i_priority, pstr_restrict);
            int i_words = 2 + Below(&u_state, 5);
            for (int i_word = 0; i_word < i_words; i_word++)
                std::fprintf(fp_out, "%s%s", i_word > 0 ? " " : "",
                             s_words[Below(&u_state, static_cast<int>(std::size(s_words)))]);
            std::fputc('\n', fp_out);
        }
    }
    return std::ferror(fp_out) ? -1 : 0;
}

#ifndef QEL64_BENCH_NO_MAIN
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FORMS [MNEMONICS [SEED]]\n", argv[0]);
        return 1;
    }
    long i_forms = std::strtol(argv[1], nullptr, 10);
    int i_mnemonics = argc > 2 ? std::atoi(argv[2]) : 3000;
    std::uint64_t u_seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    static char str_buffer[1 << 16];
    std::setvbuf(stdout, str_buffer, _IOFBF, sizeof str_buffer);
    if (Qel64_Bench_GenerateTable(stdout, i_forms, i_mnemonics, u_seed) != 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot generate %ld forms of %d mnemonics\n", argv[0], i_forms,
                     i_mnemonics);
        return 1;
    }
    return 0;
}
#endif
