/* test_realcode.cpp - real code: the .text of binaries on the machine,
 * disassembled by objdump, converted to assembler lines (relative branches,
 * VEX/EVEX/XOP and undecodable bytes left out), encoded by the text entry
 * point and by GNU as, compared by occurrence. Every line the encoder
 * accepts must give GNU as's bytes, and every line GNU as accepts must be
 * accepted: a refusal is a gap of the table or of the syntax, reported with
 * the figures. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_realcode_convert.h"
#include "test_gnuas.h"
#include "test_support.h"

namespace {

using qel64test::Run;
using qel64test::RunResult;

/* ---- The converter on objdump's own lines --------------------------------- */

struct ConvertCase {
    // One line as objdump prints it, without the newline. The tabs are part of the format:
    // address, tab, hex bytes, tab, assembler text.
    const char *pstr_objdump;
    Qel64_RealCode_Kind i_kind;
    // Compared for QEL64_REALCODE_INSTRUCTION alone; the other kinds carry "" as a filler that the
    // test does not look at.
    const char *pstr_text; /* the converted line when kept */
};

// clang-format off
const ConvertCase kConvertCases[] = {
    {"  4011a0:\t48 89 d8             \tmov    rax,rbx", QEL64_REALCODE_INSTRUCTION, "mov rax, rbx"},
    {"   1a2b3:\t48 8b 05 46 2e 00 00 \tmov    rax,QWORD PTR [rip+0x2e46]        # 4000 <x@@B>",
     QEL64_REALCODE_INSTRUCTION, "mov rax, qword ptr [rip+0x2e46]"},
    {"  10:\tff 15 00 10 00 00    \tcall   QWORD PTR [rip+0x1000]        # 1016 <f>",
     QEL64_REALCODE_INSTRUCTION, "call qword ptr [rip+0x1000]"},
    {"  10:\t64 48 8b 04 25 28 00 00 00 \tmov    rax,QWORD PTR fs:0x28",
     QEL64_REALCODE_INSTRUCTION, "mov rax, qword ptr fs:0x28"},
    {"  10:\tf0 0f b1 15 8f ea 1a 00 \tlock cmpxchg DWORD PTR [rip+0x1aea8f],edx",
     QEL64_REALCODE_INSTRUCTION, "lock cmpxchg dword ptr [rip+0x1aea8f], edx"},
    {"  10:\tf3 48 ab             \trep stos QWORD PTR es:[rdi],rax",
     QEL64_REALCODE_INSTRUCTION, "rep stos qword ptr es:[rdi], rax"},
    {"  10:\t3e ff e0             \tnotrack jmp rax", QEL64_REALCODE_INSTRUCTION, "notrack jmp rax"},
    /* the padding nops: the segment goes into the operand, the data16 of a
       second 66 byte is dropped (GNU as refuses it beside a word operand) */
    {"  10:\t66 66 2e 0f 1f 84 00 00 00 00 00 \tdata16 cs nop WORD PTR [rax+rax*1+0x0]",
     QEL64_REALCODE_INSTRUCTION, "nop word ptr cs:[rax+rax*1+0x0]"},
    {"  10:\t66 48 8d 3d 00 00 00 00 \tdata16 lea rdi,[rip+0x0]        # 18 <x>",
     QEL64_REALCODE_INSTRUCTION, "data16 lea rdi, [rip+0x0]"},
    {"  10:\tde c1                \tfaddp  st(1),st", QEL64_REALCODE_INSTRUCTION, "faddp st(1), st"},
    {"  10:\tc3                   \tret    ", QEL64_REALCODE_INSTRUCTION, "ret"},
    {"  10:\te8 eb ff ff ff       \tcall   0 <main>", QEL64_REALCODE_RELATIVE_BRANCH, ""},
    {"  10:\t0f 84 20 01 00 00    \tje     136 <main+0x126>", QEL64_REALCODE_RELATIVE_BRANCH, ""},
    {"  10:\teb fe                \tjmp    <f+0x10>", QEL64_REALCODE_RELATIVE_BRANCH, ""},
    {"  10:\te3 fe                \tjrcxz  10 <f>", QEL64_REALCODE_RELATIVE_BRANCH, ""},
    {"  10:\tf2 e9 00 00 00 00    \tbnd jmp 16 <f>", QEL64_REALCODE_RELATIVE_BRANCH, ""},
    {"  10:\tc5 f8 77             \tvzeroupper ", QEL64_REALCODE_VEX, ""},
    {"  10:\tc4 e2 79 18 c0       \tvbroadcastss xmm0,xmm0", QEL64_REALCODE_VEX, ""},
    {"  10:\t62 b1 fe 28 6f 04 0e \tvmovdqu64 ymm0,YMMWORD PTR [rsi+r9*1]", QEL64_REALCODE_VEX, ""},
    {"  10:\t8f e9 78 e1 c0       \tvphsubbw xmm0,xmm0", QEL64_REALCODE_VEX, ""},
    {"  10:\t41 58                \tpop    r8", QEL64_REALCODE_INSTRUCTION, "pop r8"},
    {"  10:\t8f c0                \tpop    rax", QEL64_REALCODE_INSTRUCTION, "pop rax"},
    {"  10:\tff                   \t(bad)  ", QEL64_REALCODE_UNDECODABLE, ""},
    {"  10:\t00 00 00 00          \t", QEL64_REALCODE_UNDECODABLE, ""},
    {"  10:\t00 00 00 00 ", QEL64_REALCODE_NOT_INSTRUCTION, ""},
    {"0000000000001000 <_init>:", QEL64_REALCODE_NOT_INSTRUCTION, ""},
    {"Disassembly of section .text:", QEL64_REALCODE_NOT_INSTRUCTION, ""},
    {"", QEL64_REALCODE_NOT_INSTRUCTION, ""},
};
// clang-format on

TEST(RealCodeConvert, ObjdumpLines) {
    for (const ConvertCase &s_case : kConvertCases) {
        Qel64_RealCode_Line s_line;
        std::string_view s_input(s_case.pstr_objdump);
        // The kind is given back twice, as the return value and in the line structure, and the two
        // must agree with the table.
        EXPECT_EQ(Qel64_RealCode_ConvertLine(s_input.data(), s_input.size(), &s_line), s_case.i_kind)
            << s_case.pstr_objdump;
        EXPECT_EQ(s_line.i_kind, s_case.i_kind) << s_case.pstr_objdump;
        if (s_case.i_kind == QEL64_REALCODE_INSTRUCTION) {
            EXPECT_EQ(s_line.str_text, s_case.pstr_text) << s_case.pstr_objdump;
        }
    }
}

/* ---- The corpus ------------------------------------------------------------ */

/* Ordinary C, C++, and libc's hand-written assembly with its SSE and x87;
 * QEL64_REALCODE_BINARIES (paths separated by ':') measures others. */
const char *const kBinaries[] = {"/bin/ls", "/lib/x86_64-linux-gnu/libc.so.6", "/usr/bin/as",
                                 "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"};

// The built-in list is filtered by existence, so a machine without one of the binaries still runs
// the test. Paths from the environment are not filtered: a mistyped one reaches objdump and fails
// the status check in ReadCorpus instead of silently shrinking the corpus. A variable that is set
// but empty gives no paths, and the test then stops at its check for an empty corpus.
std::vector<std::string> BinaryPaths() {
    std::vector<std::string> s_paths;
    const char *pstr_list = std::getenv("QEL64_REALCODE_BINARIES");
    if (pstr_list == nullptr) {
        for (const char *pstr_path : kBinaries)
            if (qel64test::FileExists(pstr_path))
                s_paths.push_back(pstr_path);
        return s_paths;
    }
    std::string_view s_list(pstr_list);
    while (!s_list.empty()) {
        size_t i_colon = s_list.find(':');
        // Without a colon i_colon is npos, and substr then takes the whole rest as the last path.
        std::string str_path(s_list.substr(0, i_colon));
        // Empty entries are dropped, so "a::b:" gives a and b.
        if (!str_path.empty())
            s_paths.push_back(str_path);
        // For a trailing colon i_colon + 1 equals the size, which substr accepts and answers with
        // an empty view, ending the loop.
        s_list = i_colon == std::string_view::npos ? std::string_view() : s_list.substr(i_colon + 1);
    }
    return s_paths;
}

// How often one converted text occurs over all binaries, with the mnemonic under which the figures
// group it.
struct TextCount {
    long i_count = 0;
    std::string str_mnemonic;
};

struct Corpus {
    // The test keeps pointers to the keys and values of this map while it assembles and encodes,
    // so nothing may be erased in that time. Its sorted order also fixes the order of the lines in
    // the assembler source.
    std::map<std::string, TextCount> s_texts; /* kept lines by text */
    // Indexed by Qel64_RealCode_Kind and counted for each line of the disassembly, headings and
    // blank lines included.
    long i_kinds[QEL64_REALCODE_KIND_MAX] = {};
    std::vector<std::string> s_used; /* the binaries found */
};

// Splits the output into lines without copying them and adds them to the counts already in the
// corpus, so it can be called once per binary. A last line without a newline is taken as well.
void AddDisassembly(const std::string &str_text, Corpus *p_corpus) {
    Qel64_RealCode_Line s_line;
    size_t i_start = 0;
    while (i_start < str_text.size()) {
        size_t i_end = str_text.find('\n', i_start);
        if (i_end == std::string::npos)
            i_end = str_text.size();
        Qel64_RealCode_Kind i_kind =
            Qel64_RealCode_ConvertLine(str_text.data() + i_start, i_end - i_start, &s_line);
        ++p_corpus->i_kinds[i_kind];
        if (i_kind == QEL64_REALCODE_INSTRUCTION) {
            TextCount &s_count = p_corpus->s_texts[s_line.str_text];
            // The old count is 0 just on the first occurrence, when operator[] has created the
            // entry; the mnemonic is stored then and left alone for repeats.
            if (s_count.i_count++ == 0)
                s_count.str_mnemonic = s_line.str_mnemonic;
        }
        i_start = i_end + 1;
    }
}

/* objdump runs on all binaries at once; the conversion follows in order. */
Corpus ReadCorpus() {
    Corpus s_corpus;
    std::vector<std::string> s_paths = BinaryPaths();
    // Sized before the threads start: each thread writes its own element, and since the vector
    // never grows meanwhile, no lock is needed.
    std::vector<RunResult> s_results(s_paths.size());
    std::vector<std::thread> s_threads;
    for (size_t i = 0; i < s_paths.size(); ++i)
        s_threads.emplace_back([&, i] {
            // -w keeps all bytes of a long instruction on its own line; otherwise the rest would
            // follow on lines with an address and bytes but no text, which the converter does not
            // count as instructions. The index i is captured by value because the loop changes it
            // while threads run.
            s_results[i] = Run(
                {qel64test::FindProgram("objdump"), "-d", "-w", "-M", "intel", "-j", ".text", s_paths[i]});
        });
    // All threads must be joined before the results are read, and before the vectors they refer to
    // go away.
    for (std::thread &s_thread : s_threads)
        s_thread.join();
    for (size_t i = 0; i < s_paths.size(); ++i) {
        // A failed objdump marks the test as failed but does not stop it; whatever output it gave
        // is still counted.
        EXPECT_EQ(s_results[i].status, 0) << "objdump " << s_paths[i] << ": " << s_results[i].err;
        AddDisassembly(s_results[i].out, &s_corpus);
        s_corpus.s_used.push_back(s_paths[i]);
    }
    return s_corpus;
}

/* ---- GNU as ---------------------------------------------------------------- */

int HexValue(char c_char) {
    // Setting bit 0x20 folds upper case to lower case, so 'D' and 'd' both give 13. The character
    // must be a hex digit; nothing is checked here.
    return c_char <= '9' ? c_char - '0' : (c_char | 0x20) - 'a' + 10;
}

// Appends to what is already there, which lets ParseListing join the parts of a long instruction.
// "4889" adds the two bytes 0x48 and 0x89; a single digit left at the end is ignored.
void AppendHex(std::string_view s_hex, std::string *pstr_bytes) {
    for (size_t i = 0; i + 1 < s_hex.size(); i += 2)
        pstr_bytes->push_back(static_cast<char>(HexValue(s_hex[i]) * 16 + HexValue(s_hex[i + 1])));
}

/* The bytes of each source line from `as -aln`: a line's first listing line
 * is "NUMBER OFFSET HEX<TAB>SOURCE", further bytes follow on lines
 * "NUMBER      HEX" without a tab. Index = source line number. */
std::vector<std::string> ParseListing(const std::string &str_listing, size_t i_lines) {
    // One element more than there are lines, so that line numbers serve as indexes directly;
    // element 0 stays empty.
    std::vector<std::string> s_bytes(i_lines + 1);
    size_t i_start = 0;
    while (i_start < str_listing.size()) {
        size_t i_end = str_listing.find('\n', i_start);
        if (i_end == std::string::npos)
            i_end = str_listing.size();
        std::string_view s_line(str_listing.data() + i_start, i_end - i_start);
        i_start = i_end + 1;
        size_t i_tab = s_line.find('\t');
        // Cutting at the tab keeps the source text out of the fields, where an operand could pass
        // for hex digits. Without a tab the whole line is taken.
        std::string_view s_fields = s_line.substr(0, i_tab);
        unsigned long i_number = 0;
        // sscanf needs a terminated string, hence the copy of the view. Lines that do not start
        // with a number, or whose number is beyond the source, are skipped, which also keeps the
        // index below in range.
        if (std::sscanf(std::string(s_fields).c_str(), "%lu", &i_number) != 1 || i_number > i_lines)
            continue;
        char str_first[32] = "", str_second[64] = "";
        // %*s skips the line number and is not counted in the result. "2 0000 4889D8" before a tab
        // therefore gives 2 fields, with the bytes in the second; a continuation "2 00" gives 1,
        // with the bytes in the first. A source line that produced no bytes, such as the
        // directive, has a tab but fewer than 2 fields and adds nothing. The widths 31 and 63
        // leave room for the terminator.
        int i_fields = std::sscanf(std::string(s_fields).c_str(), "%*s %31s %63s", str_first, str_second);
        if (i_tab == std::string_view::npos && i_fields >= 1)
            AppendHex(str_first, &s_bytes[i_number]);
        else if (i_tab != std::string_view::npos && i_fields == 2)
            AppendHex(str_second, &s_bytes[i_number]);
    }
    return s_bytes;
}

/* The source line numbers of "FILE:LINE: Error: ..." messages. */
std::vector<size_t> ErrorLines(const std::string &str_messages) {
    std::vector<size_t> s_lines;
    size_t i_at = 0;
    while ((i_at = str_messages.find(".s:", i_at)) != std::string::npos) {
        i_at += 3;
        size_t i_line = 0;
        while (i_at < str_messages.size() && str_messages[i_at] >= '0' && str_messages[i_at] <= '9')
            i_line = i_line * 10 + static_cast<size_t>(str_messages[i_at++] - '0');
        if (i_line > 0)
            s_lines.push_back(i_line);
    }
    return s_lines;
}

/* GNU as's bytes for each text, or nullptr-like absence (an empty optional
 * marked in b_refused) where as refuses the line. */
struct AsResult {
    // Indexed like the texts passed in, with an empty string for a refused text. The vector itself
    // stays empty if neither pass succeeds, which the test detects by its size.
    std::vector<std::string> s_bytes;
    std::vector<bool> b_refused;
};

// Assembles all texts as one source, since starting GNU as once per text would be far too slow for
// a corpus of this size. A single bad line makes the whole run fail, so the first pass may serve
// to learn the refused lines and the second assembles the rest. If the first pass succeeds, its
// bytes are returned at once.
AsResult AssembleWithAs(const std::vector<const std::string *> &s_texts, const qel64test::TempDir &s_dir) {
    AsResult s_result;
    s_result.b_refused.assign(s_texts.size(), false);
    for (int i_pass = 0; i_pass < 2; ++i_pass) {
        std::string str_source = ".intel_syntax noprefix\n";
        std::vector<size_t> s_index; /* source line 2 + k holds text s_index[k] */
        for (size_t i = 0; i < s_texts.size(); ++i)
            if (!s_result.b_refused[i]) {
                str_source += *s_texts[i] + "\n";
                s_index.push_back(i);
            }
        qel64test::WriteFile(s_dir.Path("real.s"), str_source);
        RunResult s_run = Run({qel64test::FindProgram("as"), "--64", "-aln=" + s_dir.Path("real.lst"), "-o",
                               s_dir.Path("real.o"), s_dir.Path("real.s")});
        if (s_run.status == 0) {
            // The source has one line more than there are texts. ParseListing returns one element
            // beyond that, so the highest index used below, s_index.size() + 1, is still valid.
            std::vector<std::string> s_lines =
                ParseListing(qel64test::ReadFile(s_dir.Path("real.lst")), s_index.size() + 1);
            s_result.s_bytes.assign(s_texts.size(), std::string());
            for (size_t k = 0; k < s_index.size(); ++k)
                s_result.s_bytes[s_index[k]] = s_lines[k + 2];
            return s_result;
        }
        // The bounds leave out messages about the directive's line and keep i_line - 2 from
        // wrapping around. s_index translates the line back to the text, because lines shift once
        // refused texts are left out.
        for (size_t i_line : ErrorLines(s_run.err))
            if (i_line >= 2 && i_line - 2 < s_index.size())
                s_result.b_refused[s_index[i_line - 2]] = true;
    }
    // Not fatal in itself: the caller's size check on s_bytes ends the test.
    ADD_FAILURE() << "GNU as refuses the corpus even without the lines it named";
    return s_result;
}

/* ---- The comparison -------------------------------------------------------- */

std::string Hex(const std::string &str_bytes) {
    std::string str_hex;
    char str_pair[3];
    // The unsigned type matters: as a negative char, 0x89 would be widened to ffffff89 and cut to
    // "ff" by the buffer, which holds two digits and the terminator.
    for (unsigned char b_byte : str_bytes) {
        std::snprintf(str_pair, sizeof(str_pair), "%02x", b_byte);
        str_hex += str_pair;
    }
    return str_hex;
}

/* Occurrences of one mnemonic, with its most frequent text as the example. */
struct MnemonicCount {
    long i_count = 0;
    long i_example_count = 0;
    std::string str_example;
    // Called once per distinct text with its total count. Texts with 5, 9 and 9 occurrences give a
    // count of 23 and the second text as the example, since a tie does not replace it.
    void Add(const std::string &str_text, long i_occurrences) {
        i_count += i_occurrences;
        if (i_occurrences > i_example_count) {
            i_example_count = i_occurrences;
            str_example = str_text;
        }
    }
};

struct Tally {
    // Weighted by occurrence, while the two vectors below hold one entry per distinct text. A text
    // falls into exactly one of the four, so their sum is the number of instructions compared.
    long i_matched = 0, i_mismatched = 0, i_refused = 0, i_as_refused = 0;
    std::map<std::string, MnemonicCount> s_refused_by_mnemonic;
    std::map<std::string, MnemonicCount> s_mismatched_by_mnemonic;
    std::vector<std::string> s_mismatches; /* "text: encoder X, GNU as Y (N times)" */
    std::vector<std::string> s_refusals;   /* "text: error (N times)" */
};

void PrintTop(const char *pstr_title, const std::map<std::string, MnemonicCount> &s_counts, size_t i_top) {
    std::vector<std::pair<long, std::string>> s_sorted;
    // The negated count makes the ascending sort put the most frequent first, with ties in
    // alphabetical order: (-9, "mov") comes before (-4, "add").
    for (const auto &[str_name, s_count] : s_counts)
        s_sorted.emplace_back(-s_count.i_count, str_name);
    std::sort(s_sorted.begin(), s_sorted.end());
    std::printf("%s:\n", pstr_title);
    for (size_t i = 0; i < s_sorted.size() && i < i_top; ++i) {
        const MnemonicCount &s_count = s_counts.at(s_sorted[i].second);
        std::printf("  %-12s %7ld  e.g. %s\n", s_sorted[i].second.c_str(), s_count.i_count,
                    s_count.str_example.c_str());
    }
}

void PrintFigures(const Corpus &s_corpus, const Tally &s_tally) {
    long i_total = s_tally.i_matched + s_tally.i_mismatched + s_tally.i_refused + s_tally.i_as_refused;
    std::printf("real code from");
    for (const std::string &str_path : s_corpus.s_used)
        std::printf(" %s", str_path.c_str());
    // The total adds the three kinds left out to the compared instructions; lines that are no
    // instructions at all do not enter it.
    std::printf("\ninstructions %ld: relative branches %ld, VEX/EVEX/XOP %ld, undecodable %ld left out;\n",
                i_total + s_corpus.i_kinds[QEL64_REALCODE_RELATIVE_BRANCH] +
                    s_corpus.i_kinds[QEL64_REALCODE_VEX] + s_corpus.i_kinds[QEL64_REALCODE_UNDECODABLE],
                s_corpus.i_kinds[QEL64_REALCODE_RELATIVE_BRANCH], s_corpus.i_kinds[QEL64_REALCODE_VEX],
                s_corpus.i_kinds[QEL64_REALCODE_UNDECODABLE]);
    std::printf("compared %ld (%zu distinct texts): identical %ld (%.4f %%), different %ld, refused by the "
                "encoder %ld, refused by GNU as %ld\n",
                i_total, s_corpus.s_texts.size(), s_tally.i_matched,
                i_total ? 100.0 * s_tally.i_matched / i_total : 0.0, s_tally.i_mismatched, s_tally.i_refused,
                s_tally.i_as_refused);
    PrintTop("refused by the encoder, top mnemonics", s_tally.s_refused_by_mnemonic, 25);
    PrintTop("different bytes, top mnemonics", s_tally.s_mismatched_by_mnemonic, 25);
}

TEST(RealCode, EveryAcceptedInstructionGivesGnuAsBytes) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    Corpus s_corpus = ReadCorpus();
    ASSERT_FALSE(s_corpus.s_texts.empty()) << "no binaries to disassemble";
    std::vector<const std::string *> s_texts;
    std::vector<const TextCount *> s_counts;
    // Both vectors follow the order of the map, so index i means the same text in s_texts,
    // s_counts and the result of GNU as.
    for (const auto &[str_text, s_count] : s_corpus.s_texts) {
        s_texts.push_back(&str_text);
        s_counts.push_back(&s_count);
    }

    qel64test::TempDir s_dir;
    AsResult s_as = AssembleWithAs(s_texts, s_dir);
    ASSERT_EQ(s_as.s_bytes.size(), s_texts.size());

    Qel64_Intel64_Encoder *p_encoder = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_encoder), QEL64_ENC_OK);
    Tally s_tally;
    for (size_t i = 0; i < s_texts.size(); ++i) {
        const TextCount &s_count = *s_counts[i];
        // Lines GNU as refuses offer nothing to compare with, so they are counted and never reach
        // the encoder.
        if (s_as.b_refused[i]) {
            s_tally.i_as_refused += s_count.i_count;
            continue;
        }
        uint8_t b_bytes[QEL64_ENC_MAX_BYTES];
        int i_length = 0;
        Qel64_Intel64_EncodeError s_error;
        int i_result = Qel64_Intel64_Encoder_EncodeLine(p_encoder, s_texts[i]->data(), s_texts[i]->size(), 0,
                                                        b_bytes, &i_length, &s_error);
        // A refusal is recorded rather than asserted on the spot, so one run shows all gaps,
        // weighted by how often they occur.
        if (i_result != QEL64_ENC_OK) {
            s_tally.i_refused += s_count.i_count;
            s_tally.s_refused_by_mnemonic[s_count.str_mnemonic].Add(*s_texts[i], s_count.i_count);
            s_tally.s_refusals.push_back(*s_texts[i] + ": " + s_error.str_text + " (" +
                                         std::to_string(s_count.i_count) + " times)");
            continue;
        }
        // Built with an explicit length because encodings contain zero bytes, as in a 32-bit
        // displacement of 0x2e46, where a C string would end early.
        std::string str_ours(reinterpret_cast<const char *>(b_bytes), static_cast<size_t>(i_length));
        if (str_ours == s_as.s_bytes[i]) {
            s_tally.i_matched += s_count.i_count;
            continue;
        }
        s_tally.i_mismatched += s_count.i_count;
        s_tally.s_mismatched_by_mnemonic[s_count.str_mnemonic].Add(*s_texts[i], s_count.i_count);
        s_tally.s_mismatches.push_back(*s_texts[i] + ": encoder " + Hex(str_ours) + ", GNU as " +
                                       Hex(s_as.s_bytes[i]) + " (" + std::to_string(s_count.i_count) +
                                       " times)");
    }
    Qel64_Intel64_Encoder_Close(p_encoder);

    // Printed before the checks, so the figures appear whether the test passes or fails.
    PrintFigures(s_corpus, s_tally);
    std::string str_list;
    // The message lists at most 60 texts; the number in front of it still gives the full count.
    for (size_t i = 0; i < s_tally.s_mismatches.size() && i < 60; ++i)
        str_list += "  " + s_tally.s_mismatches[i] + "\n";
    EXPECT_EQ(s_tally.i_mismatched, 0) << s_tally.s_mismatches.size() << " distinct texts differ:\n"
                                       << str_list;
    str_list.clear();
    for (size_t i = 0; i < s_tally.s_refusals.size() && i < 60; ++i)
        str_list += "  " + s_tally.s_refusals[i] + "\n";
    EXPECT_TRUE(s_tally.s_refusals.empty()) << s_tally.s_refusals.size() << " distinct texts refused:\n"
                                            << str_list;
    // Guards against an empty success: if GNU as refused all the lines, the two checks above would
    // pass with nothing compared.
    EXPECT_GT(s_tally.i_matched, 0);
}

} // namespace
