/* test_gas_support.h - the GNU as reference harness: instruction texts made
 * from every form of a compiled database, the reference tools (as, nm,
 * objcopy, objdump, llvm-mc) run once per suite, and the readers of their output and
 * of qelasm's listing. */
#ifndef QEL64_TEST_GAS_SUPPORT_H
#define QEL64_TEST_GAS_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qel64_intel64_dbfile.h"
#include "test_support.h"

namespace qel64gas {

/* One instruction text made from form i_form (its record index). */
struct Case {
    int i_form;
    std::string str_text;
    int i_id; /* its label is "qg_<i_id>"; kept when the case is set aside */
};

/* Every record of a database file, in record order; empty when the reader
 * refuses the file (str_error then says why). */
std::vector<Qel64_Intel64db_FileRecord> ReadForms(const std::string &str_db, std::string &str_error);

/* Several Intel-syntax texts for every form, in record order. Branch forms
 * aim at the labels at the start and the end of the source or at the labels
 * of their own form's texts, so the texts only assemble inside a source made
 * by Source(). */
std::vector<Case> GenerateCases(const std::vector<Qel64_Intel64db_FileRecord> &v_forms);

/* Whether an operand of the form is relative (J): its texts name labels. */
bool HasRelativeOperand(const Qel64_Intel64db_FileRecord &s_form);

/* Whether some operand of the form has more than one text (a register
 * class, memory, an immediate, a target), not only fixed ones. */
bool HasOperandChoice(const Qel64_Intel64db_FileRecord &s_form);

/* The source both assemblers read: ".intel_syntax noprefix", then for case
 * k a line "qg_<i_id>:" and a line with its text, then the end labels. */
std::string Source(const std::vector<Case> &v_cases);
/* 1-based source line of case k's text. */
int CaseLine(size_t i_case);
/* Case of a 1-based source line, or -1 when the line holds no text. */
int LineCase(int i_line, size_t i_cases);

/* What GNU as made of a source: the .text bytes, and the byte range of each
 * case from the addresses of its label. */
struct GasOutput {
    bool b_ok = false;
    std::string str_failure;             /* why there are no bytes */
    std::map<int, std::string> v_bad;    /* 1-based line -> as's error about it */
    std::map<int, std::string> v_warned; /* 1-based line -> as's warning about it */
    std::string str_text;                /* the .text section */
    std::vector<size_t> v_start;         /* per case, then the end of the last */
};

/* GnuAsSource over str_source in str_dir (gas.s, gas.o, gas.bin), then nm
 * -n over the object. The case labels of Source(v_cases) give the boundaries of the
 * cases (none are looked for when v_cases is empty). */
GasOutput AssembleWithGas(const std::string &str_dir, const std::string &str_source,
                          const std::vector<Case> &v_cases);

/* The address GNU as gave every label of Source(v_cases): the case
 * labels and the labels at both ends. */
std::map<std::string, int64_t> LabelAddresses(const std::vector<Case> &v_cases, const GasOutput &s_gas);

/* llvm-mc --triple=x86_64 -show-encoding over ".intel_syntax noprefix" and
 * the texts, one a line: the bytes of each text, in order. */
bool AssembleWithLlvmMc(const std::string &str_dir, const std::vector<std::string> &v_texts,
                        std::vector<std::string> &v_bytes, std::string &str_error);

/* One line of a qelasm listing: "LINE\tOFFSET\tHEX\tTEXT". */
struct ListingLine {
    int i_line;
    size_t i_offset;
    std::string str_bytes; /* raw bytes, decoded from HEX */
    std::string str_text;
};

/* Parses a whole listing; false (with str_error set) on a line that is not
 * in the format. */
bool ParseListing(const std::string &str_listing, std::vector<ListingLine> &v_lines, std::string &str_error);

/* The messages of standard error that hold str_kind ("Error:" and
 * "Warning:" of as, "error:" of qelasm), by the 1-based source line they
 * name ("FILE:LINE: ..." or "FILE:LINE:COL: ..."). */
std::map<int, std::string> MessageLines(const std::string &str_stderr, const std::string &str_kind);

/* Runs qelasm: -d str_db -o str_out -l str_listing str_source. */
qel64test::RunResult RunQelasm(const std::string &str_db, const std::string &str_source,
                               const std::string &str_out, const std::string &str_listing);

/* One instruction decoded by objdump: its offset, length and text. */
struct Decoded {
    size_t i_offset;
    size_t i_length;
    std::string str_text;
};

/* objdump -D -b binary -m i386:x86-64 -M intel of a flat binary. */
bool Disassemble(const std::string &str_dir, const std::string &str_bytes, std::vector<Decoded> &v_out,
                 std::string &str_error);

/* Compares the meaning of an instruction text with objdump's text of its
 * bytes: the mnemonic (up to synonyms) and, operand by operand, register
 * classes and widths and memory sizes. Returns "" when they agree, else what
 * differs. */
std::string CompareMeaning(const std::string &str_text, const std::string &str_decoded);

} // namespace qel64gas

#endif
