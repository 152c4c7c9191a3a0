/* test_textformat.cpp - the fixed-format line writers of the listing, the
 * record writer and the dump commands against printf: each line must be byte
 * for byte what the printf format in its comment gives, over records whose
 * fields stand at their extremes (negative and extreme ints, every byte value
 * class, codes in and out of the keyword tables, names that need escaping)
 * and over many seeded random records. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbtool.h"

namespace {

// Checks four line formatters by building each expected line a second time with vsnprintf and
// comparing the two as strings. Fixed edge records and seeded random ones are joined in
// AllRecords(), and each test walks that list, calls one formatter and compares its text, cut to
// the returned length, with the matching Ref function. The CSV test first passes records through
// Writable(), because its reference needs a keyword for each operand code. Nothing is shared
// between the tests: records are rebuilt for each one, and the fixed seed makes them the same on
// every run.
typedef Qel64_Intel64db_FileRecord Rec;

// Reads the byte as signed, so 0xff gives -1, 0x80 gives -128 and 0x7f stays 127. The dump, JSON
// and CSV references print the result with %d, and so show these three fields as signed decimals.
int Modrm(Byte b_value) {
    return static_cast<signed char>(b_value);
}

/* ---- The printf formatting the writers replace ---------------------------- */

std::string Printf(const char *pstr_format, ...) __attribute__((format(printf, 1, 2)));
// The format attribute sits on the separate declaration above because GCC does not accept it after
// the declarator of a definition. With it the compiler checks the arguments of each call against
// the format.
std::string Printf(const char *pstr_format, ...) {
    char str_out[2048];
    va_list s_args;
    va_start(s_args, pstr_format);
    // vsnprintf returns the length the whole text needs, not the length it stored, and that value
    // sizes the string below. A result must therefore stay under 2048 characters, and the format
    // must be one that cannot fail, since a failure returns a negative number.
    int i_len = vsnprintf(str_out, sizeof str_out, pstr_format, s_args);
    va_end(s_args);
    return std::string(str_out, static_cast<size_t>(i_len));
}

// A code without a keyword is shown as a question mark and four hex digits, so an unlisted 0x1234
// gives ?1234. Method and size are looked up separately, so one half can be a keyword while the
// other is a number.
std::string RefOperand(Word w_method, Word w_size) {
    const char *pstr_method = Qel64_Intel64_CsvCompiler_MethodKeyword(w_method);
    const char *pstr_size = qel64_asm64compiler_sizetype_keyword(w_size);
    std::string str_m = pstr_method ? pstr_method : Printf("?%04x", static_cast<unsigned>(w_method));
    std::string str_s = pstr_size ? pstr_size : Printf("?%04x", static_cast<unsigned>(w_size));
    return str_m + "," + str_s;
}

// Any value other than the two constants gives a dash, not just zero, and EdgeRecords() includes
// 0xFFFF to hold the formatter to that.
const char *RefRestrict(Word w_restrict) {
    return w_restrict == QEL64_INTEL64DB_RESTRICT_D64   ? "d64"
           : w_restrict == QEL64_INTEL64DB_RESTRICT_F64 ? "f64"
                                                        : "-";
}

// The loop is bounded by the field size as well as by a zero byte, because a name that fills the
// field has no terminator. Control bytes and 0x7F grow to four characters, so a name of 20 control
// bytes becomes 80. Bytes from 0x80 up pass through unchanged, unlike in RefJsonText().
std::string RefShownName(const Rec &s_rec) {
    std::string str_out;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && s_rec.str_instruction[i_pos] != '\0'; i_pos++) {
        unsigned char c = static_cast<unsigned char>(s_rec.str_instruction[i_pos]);
        if (c == '\\')
            str_out += "\\\\";
        else if (c >= 0x20 && c != 0x7F)
            str_out += static_cast<char>(c);
        else
            str_out += Printf("\\x%02x", c);
    }
    return str_out;
}

// The widths are minimums, not limits: INT_MIN takes 11 characters in a %10d column and pushes the
// rest of the line right, and the formatter has to shift in the same way. The name is escaped
// before it is padded, so the padding counts the escaped length.
std::string RefDumpLine(const Rec &r) {
    return Printf("%6d %-20s %6d  %02x  %02x %10d %02x %02x %02x %4d %4d %4d  %02x %4u %3u %10d %-8s %-8s "
                  "%-8s %3u %-3s %8d %6d %4u\n",
                  r.i_num, RefShownName(r).c_str(), r.i_priority, r.b_prefix, r.b_rex, r.i_opcodes,
                  r.b_opcode[0], r.b_opcode[1], r.b_opcode[2], Modrm(r.b_mod), Modrm(r.b_reg), Modrm(r.b_rm),
                  r.b_fpu, r.b_bits, r.b_option, r.i_operands, RefOperand(r.w_desttype, r.w_destsize).c_str(),
                  RefOperand(r.w_srctype, r.w_srcsize).c_str(),
                  RefOperand(r.w_optiontype, r.w_optionsize).c_str(), r.b_duplicationflag,
                  RefRestrict(r.w_restrict), r.i_link, r.i_search, r.b_hash);
}

std::string RefJsonText(const char *pstr_text) {
    std::string str_out = "\"";
    for (; *pstr_text != '\0'; pstr_text++) {
        unsigned char c = static_cast<unsigned char>(*pstr_text);
        if (c == '"' || c == '\\')
            str_out += Printf("\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            str_out += Printf("\\u%04x", c);
        else
            str_out += static_cast<char>(c);
    }
    return str_out + "\"";
}

// A missing keyword becomes the bare JSON word null, without quotes. The numeric codes that
// RefJsonOperand() adds still identify the operand in that case.
std::string RefJsonKeyword(const char *pstr_keyword) {
    return pstr_keyword != nullptr ? RefJsonText(pstr_keyword) : "null";
}

std::string RefJsonOperand(const char *pstr_key, Word w_method, Word w_size) {
    return Printf(", \"%s\": {\"method\": ", pstr_key) +
           RefJsonKeyword(Qel64_Intel64_CsvCompiler_MethodKeyword(w_method)) +
           ", \"size\": " + RefJsonKeyword(qel64_asm64compiler_sizetype_keyword(w_size)) +
           Printf(", \"method_code\": %u, \"size_code\": %u}", w_method, w_size);
}

// The separator is written before a form rather than after it: the first form starts with a
// newline and later ones with a comma and a newline, so the last form needs no special case.
std::string RefJsonForm(const Rec &r, bool b_first) {
    char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
    // The name is copied into a buffer one byte longer because RefJsonText() reads up to a zero
    // byte, and a full-length name would otherwise run on into the next field.
    memcpy(str_name, r.str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    str_name[QEL64_INTEL64DB_NAME_SIZE] = '\0';
    const char *pstr_restrict = r.w_restrict == QEL64_INTEL64DB_RESTRICT_D64   ? "\"d64\""
                                : r.w_restrict == QEL64_INTEL64DB_RESTRICT_F64 ? "\"f64\""
                                                                               : "null";
    return Printf("%s\n    {\"index\": %d, \"mnemonic\": ", b_first ? "" : ",", r.i_num) +
           RefJsonText(str_name) +
           Printf(", \"prefix\": %u, \"rex\": %u, \"opcodes\": %d, \"opcode\": [%u, %u, %u], \"mod\": %d, "
                  "\"reg\": %d, \"rm\": %d, \"fpu\": %u, \"bits\": %u, \"option\": %u, \"operands\": %d",
                  r.b_prefix, r.b_rex, r.i_opcodes, r.b_opcode[0], r.b_opcode[1], r.b_opcode[2],
                  Modrm(r.b_mod), Modrm(r.b_reg), Modrm(r.b_rm), r.b_fpu, r.b_bits, r.b_option,
                  r.i_operands) +
           RefJsonOperand("dest", r.w_desttype, r.w_destsize) +
           RefJsonOperand("src", r.w_srctype, r.w_srcsize) +
           RefJsonOperand("third", r.w_optiontype, r.w_optionsize) +
           Printf(", \"duplication\": %s, \"priority\": %d, \"restrict\": %s, \"link\": %d, \"search\": %d, "
                  "\"hash\": %u}",
                  r.b_duplicationflag ? "true" : "false", r.i_priority, pstr_restrict, r.i_link, r.i_search,
                  r.b_hash);
}

/* The record writer's line, cell by cell as it was printed. */
std::string RefCsvLine(const Rec &r) {
    std::string str_name(r.str_instruction, strnlen(r.str_instruction, QEL64_INTEL64DB_NAME_SIZE));
    // The six keyword pointers go straight to %s, so each code must have a keyword; callers get
    // such a record from Writable(). A set duplication flag prints a minus and a clear one a plus,
    // and the closing x is a fixed last cell.
    return Printf("%d,%02x,%02x,%d,%02x,%02x,%02x,%d,%d,%d,%02x,%u,%s,%u,%d,%s,%s,%s,%s,%s,%s,%s,%d,%s,x\n",
                  r.i_num, r.b_prefix, r.b_rex, r.i_opcodes, r.b_opcode[0], r.b_opcode[1], r.b_opcode[2],
                  Modrm(r.b_mod), Modrm(r.b_reg), Modrm(r.b_rm), r.b_fpu, r.b_bits, str_name.c_str(),
                  r.b_option, r.i_operands, Qel64_Intel64_CsvCompiler_MethodKeyword(r.w_desttype),
                  qel64_asm64compiler_sizetype_keyword(r.w_destsize),
                  Qel64_Intel64_CsvCompiler_MethodKeyword(r.w_srctype),
                  qel64_asm64compiler_sizetype_keyword(r.w_srcsize),
                  Qel64_Intel64_CsvCompiler_MethodKeyword(r.w_optiontype),
                  qel64_asm64compiler_sizetype_keyword(r.w_optionsize), r.b_duplicationflag ? "-" : "+",
                  r.i_priority, RefRestrict(r.w_restrict));
}

std::string RefListingLine(const Rec &r) {
    char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
    memcpy(str_name, r.str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    str_name[QEL64_INTEL64DB_NAME_SIZE] = '\0';
    // The name is right-aligned in ten columns, neither escaped nor cut when longer. Base() gives
    // "  7 :        mov (  0 :  0)>   -1 :   -3".
    return Printf("%3d : %10s (%3d : %2d)> %4d : %4d\n", r.i_num, str_name, r.i_priority, r.b_hash, r.i_link,
                  r.i_search);
}

/* ---- The records ---------------------------------------------------------- */

const int k_ints[] = {0,         1,          -1,         9,           10,      -10,     99,
                      100,       999,        1000,       -1000,       99999,   100000,  123456789,
                      999999999, 1000000000, -999999999, -1000000000, INT_MAX, INT_MIN, INT_MIN + 1};
// The values sit where the output changes shape: 9 to 10 and 99 to 100 in decimal, 0x0f to 0x10 in
// hex, and 0x7f to 0x80, where Modrm() turns negative.
const Byte k_bytes[] = {0x00, 0x01, 0x09, 0x0a, 0x0f, 0x10, 0x63, 0x64, 0x7f, 0x80, 0x81, 0x9c, 0xfe, 0xff};
/* Codes in the tables and out of them (0xFFFF included). */
const Word k_methods[] = {0xD080, 0xFCFE, 0x81FF, 0x1080, 0x4700, 0x8101, 0x0000, 0x1234, 0xFFFF};
const Word k_sizes[] = {0x0001, 0x200E, 0x4000, 0x00FF, 0x1090, 0x0000, 0xABCD, 0xFFFF};
/* Names: empty, short, exactly 10 and 20 bytes, and every byte class the
 * escapes treat apart: '"', '\\', controls, 0x7F, bytes from 0x80 up. */
const char *const k_names[] = {
    "",
    "a",
    "push",
    "abcdefghij",
    "abcdefghijklmnopqrst",
    "q\"uo\\te",
    "tab\tnl\x01\x1f",
    "del\x7f",
    "hi\x80\xff\xc3\xa9",
    "\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\",
    "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"};

// Clearing the whole record first also ends the three-byte name with zeros. The operand codes set
// here must stay ones that have keywords, since Writable() falls back on them.
Rec Base() {
    Rec s_rec;
    memset(&s_rec, 0, sizeof s_rec);
    s_rec.i_num = 7;
    memcpy(s_rec.str_instruction, "mov", 3);
    s_rec.w_desttype = s_rec.w_srctype = s_rec.w_optiontype = 0x81FF;
    s_rec.w_destsize = s_rec.w_srcsize = s_rec.w_optionsize = 0x00FF;
    s_rec.i_link = -1;
    s_rec.i_search = -3;
    return s_rec;
}

/* One record per extreme of each field, the others at Base(). */
std::vector<Rec> EdgeRecords() {
    std::vector<Rec> v_recs;
    /* The int fields of the packed record, by offset (they may be unaligned). */
    const size_t k_int_fields[] = {offsetof(Rec, i_num),      offsetof(Rec, i_opcodes),
                                   offsetof(Rec, i_operands), offsetof(Rec, i_priority),
                                   offsetof(Rec, i_link),     offsetof(Rec, i_search)};
    // 21 values in 6 fields give 126 records. Together with the 182 byte, 72 code, 5 restrict and
    // 11 name records below, the function returns 396.
    for (int i_value : k_ints) {
        for (size_t i_offset : k_int_fields) {
            Rec s_rec = Base();
            // memcpy works at any alignment, whereas writing through an int pointer into a packed
            // record need not.
            memcpy(reinterpret_cast<Byte *>(&s_rec) + i_offset, &i_value, sizeof i_value);
            v_recs.push_back(s_rec);
        }
    }
    for (Byte b_value : k_bytes) {
        // The bound 13 must equal the number of entries in pb_target: a field added there is not
        // tested until the bound is raised too.
        for (int i_field = 0; i_field < 13; i_field++) {
            Rec s_rec = Base();
            // The table is rebuilt on each pass because its pointers lead into the s_rec of that
            // pass.
            Byte *pb_target[] = {&s_rec.b_prefix,    &s_rec.b_rex,       &s_rec.b_opcode[0],
                                 &s_rec.b_opcode[1], &s_rec.b_opcode[2], &s_rec.b_mod,
                                 &s_rec.b_reg,       &s_rec.b_rm,        &s_rec.b_fpu,
                                 &s_rec.b_bits,      &s_rec.b_option,    &s_rec.b_duplicationflag,
                                 &s_rec.b_hash};
            *pb_target[i_field] = b_value;
            v_recs.push_back(s_rec);
        }
    }
    for (Word w_method : k_methods) {
        for (Word w_size : k_sizes) {
            Rec s_rec = Base();
            // The method goes into the first and third operands and the size into the second, so
            // an unknown method is printed beside a known size and an unknown size beside a known
            // method.
            s_rec.w_desttype = s_rec.w_optiontype = w_method;
            s_rec.w_srcsize = w_size;
            v_recs.push_back(s_rec);
        }
    }
    for (Word w_restrict : {0, 1, 2, 3, 0xFFFF}) {
        Rec s_rec = Base();
        s_rec.w_restrict = static_cast<Word>(w_restrict);
        v_recs.push_back(s_rec);
    }
    for (const char *pstr_name : k_names) {
        Rec s_rec = Base();
        // Without this clearing a name shorter than the one from Base() would keep its tail: "a"
        // would read as "aov". The copy below leaves out the terminator, so a 20-byte name fills
        // the field.
        memset(s_rec.str_instruction, 0, QEL64_INTEL64DB_NAME_SIZE);
        memcpy(s_rec.str_instruction, pstr_name, strlen(pstr_name));
        s_rec.b_option = 'Z'; /* the byte after a 20-byte name is no part of it */
        v_recs.push_back(s_rec);
    }
    return v_recs;
}

/* Seeded random records: every field from its whole range or its extremes. */
std::vector<Rec> RandomRecords(int i_count) {
    std::vector<Rec> v_recs;
    std::uint64_t u_state = 20;
    // A SplitMix64 generator: the state moves by a fixed step and the shifts and multiplications
    // mix a copy of it. Unsigned wraparound is part of the method. Records depend on the order of
    // the draws, so adding or moving one changes the records after it.
    auto next = [&u_state]() {
        std::uint64_t u_z = (u_state += 0x9E3779B97F4A7C15ull);
        u_z = (u_z ^ (u_z >> 30)) * 0xBF58476D1CE4E5B9ull;
        u_z = (u_z ^ (u_z >> 27)) * 0x94D049BB133111EBull;
        return u_z ^ (u_z >> 31);
    };
    auto any_int = [&]() {
        std::uint64_t u_pick = next();
        // One draw in four takes an edge value, picked by the bits from 8 up; the others take 32
        // bits from bit 16 up. Neither range overlaps the two low bits that make the choice.
        return (u_pick & 3) == 0 ? k_ints[(u_pick >> 8) % std::size(k_ints)]
                                 : static_cast<int>(static_cast<std::uint32_t>(u_pick >> 16));
    };
    for (int i_rec = 0; i_rec < i_count; i_rec++) {
        Rec s_rec;
        // Fills the whole record, so that the byte and word fields not set below still have random
        // values.
        for (size_t i_pos = 0; i_pos < sizeof s_rec; i_pos++)
            reinterpret_cast<Byte *>(&s_rec)[i_pos] = static_cast<Byte>(next());
        s_rec.i_num = any_int();
        s_rec.i_opcodes = any_int();
        s_rec.i_operands = any_int();
        s_rec.i_priority = any_int();
        s_rec.i_link = any_int();
        s_rec.i_search = any_int();
        /* a name of random length, then zero bytes */
        size_t i_len = next() % (QEL64_INTEL64DB_NAME_SIZE + 1);
        // The bytes before i_len are random too and may include a zero, in which case the name
        // ends there.
        for (size_t i_pos = i_len; i_pos < QEL64_INTEL64DB_NAME_SIZE; i_pos++)
            s_rec.str_instruction[i_pos] = '\0';
        // A random 16-bit code is rarely one of the listed ones, so about half of the records get
        // a method and a size from the lists.
        if (next() % 2 == 0) {
            s_rec.w_desttype = k_methods[next() % std::size(k_methods)];
            s_rec.w_srcsize = k_sizes[next() % std::size(k_sizes)];
        }
        v_recs.push_back(s_rec);
    }
    return v_recs;
}

// The edge records come first, so an error in a single field shows up on a record that is
// otherwise plain before the random ones are reached.
std::vector<Rec> AllRecords() {
    std::vector<Rec> v_recs = EdgeRecords();
    std::vector<Rec> v_random = RandomRecords(20000);
    v_recs.insert(v_recs.end(), v_random.begin(), v_random.end());
    return v_recs;
}

/* A record whose operand codes all have keywords, as the record writer
 * requires; others are given the Base() codes. */
Rec Writable(Rec s_rec) {
    // The record is passed by value, so the caller's copy keeps its codes. A null result means the
    // writer accepts it as it is; otherwise all six codes are replaced together, while the
    // numbers, bytes and name keep their extremes.
    if (Qel64_Intel64_CsvCompiler_CSVRecordProblem(&s_rec) == nullptr)
        return s_rec;
    Rec s_base = Base();
    s_rec.w_desttype = s_base.w_desttype;
    s_rec.w_destsize = s_base.w_destsize;
    s_rec.w_srctype = s_base.w_srctype;
    s_rec.w_srcsize = s_base.w_srcsize;
    s_rec.w_optiontype = s_base.w_optiontype;
    s_rec.w_optionsize = s_base.w_optionsize;
    return s_rec;
}

TEST(TextFormat, DumpLineIsPrintfs) {
    char str_out[QEL64_DBTOOL_LINE_MAX];
    for (const Rec &s_rec : AllRecords()) {
        // The string is built from the returned length, so a wrong length fails the comparison
        // just as wrong text does. ASSERT_EQ ends the test at the first mismatch instead of
        // reporting thousands.
        int i_len = Qel64_Intel64_DBTool_FormatDumpLine(&s_rec, str_out);
        ASSERT_EQ(std::string(str_out, static_cast<size_t>(i_len)), RefDumpLine(s_rec));
    }
}

TEST(TextFormat, JsonFormIsPrintfs) {
    char str_out[QEL64_DBTOOL_LINE_MAX];
    bool b_first = true;
    for (const Rec &s_rec : AllRecords()) {
        int i_len = Qel64_Intel64_DBTool_FormatJsonForm(&s_rec, b_first, str_out);
        ASSERT_EQ(std::string(str_out, static_cast<size_t>(i_len)), RefJsonForm(s_rec, b_first));
        // Alternating the flag covers both separators over the run, starting with the form that
        // has no comma.
        b_first = !b_first;
    }
}

TEST(TextFormat, CsvRecordIsPrintfs) {
    char str_out[QEL64_CSV_WRITE_LINE_MAX];
    for (const Rec &s_any : AllRecords()) {
        // Writable() comes first because RefCsvLine() would otherwise hand a null keyword to %s.
        // The replacement below swaps one byte for another, so the length of the name is kept.
        Rec s_rec = Writable(s_any);
        /* a source line has no comma or newline in its mnemonic */
        for (char &c : s_rec.str_instruction)
            if (c == ',' || c == '\n')
                c = 'c';
        int i_len = Qel64_Intel64_CsvCompiler_FormatCSVRecord(&s_rec, str_out);
        // Checks that the writer also leaves a terminator exactly at the returned length, which
        // the string comparison alone would not show.
        ASSERT_EQ(static_cast<size_t>(i_len), strlen(str_out));
        ASSERT_EQ(std::string(str_out, static_cast<size_t>(i_len)), RefCsvLine(s_rec));
    }
}

TEST(TextFormat, ListingLineIsPrintfs) {
    char str_out[QEL64_LISTING_LINE_MAX];
    for (const Rec &s_rec : AllRecords()) {
        // Operand codes play no part in this line, so the records are used as they are, without
        // Writable().
        int i_len = Qel64_Intel64_CsvCompiler_FormatLinkLine(&s_rec, str_out);
        ASSERT_EQ(std::string(str_out, static_cast<size_t>(i_len)), RefListingLine(s_rec));
    }
}

} // namespace
