/* qel64_realcode_convert.h - turns one line of `objdump -d -w -M intel`
 * output into one line of the assembler's Intel syntax (the syntax GNU as
 * accepts after `.intel_syntax noprefix`), and sorts out the instructions a
 * real-code comparison leaves out: relative branches (their bytes depend on
 * the distance), VEX/EVEX/XOP encodings (the table format cannot express
 * them) and what objdump could not decode. Shared by the real-code test and
 * the text benchmark's corpus. */
#ifndef QEL64_REALCODE_CONVERT_H
#define QEL64_REALCODE_CONVERT_H

#include <cstddef>
#include <string>

enum Qel64_RealCode_Kind {
    QEL64_REALCODE_NOT_INSTRUCTION, /* a header, a label, a blank or a continuation line */
    QEL64_REALCODE_INSTRUCTION,     /* converted: str_text holds the assembler line */
    QEL64_REALCODE_RELATIVE_BRANCH, /* jmp/jcc/call/loop/jrcxz/xbegin to an address */
    QEL64_REALCODE_VEX,             /* VEX, EVEX or XOP encoded */
    QEL64_REALCODE_UNDECODABLE,     /* "(bad)" and friends */
    QEL64_REALCODE_KIND_MAX
};

struct Qel64_RealCode_Line {
    Qel64_RealCode_Kind i_kind;
    std::string str_text;     /* the converted line, without a newline */
    std::string str_mnemonic; /* first word after the prefixes, lower case */
};

/* Sorts and converts one line (without its newline) of objdump's wide Intel
 * disassembly. Returns the kind, also stored in p_line->i_kind. */
Qel64_RealCode_Kind Qel64_RealCode_ConvertLine(const char *pstr_line, size_t i_length,
                                               Qel64_RealCode_Line *p_line);

/* The prefix words objdump writes before a mnemonic (lock, rep, data16, cs,
 * notrack ...): true when pstr_word (i_length bytes, lower case) is one. */
bool Qel64_RealCode_IsPrefixWord(const char *pstr_word, size_t i_length);

#endif
