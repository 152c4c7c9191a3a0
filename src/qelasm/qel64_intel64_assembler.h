/* qel64_intel64_assembler.h - whole programs.
 *
 * Two entry points over the same assembler as the qelasm command:
 *   Program  a source text in GNU as's Intel syntax (after .intel_syntax
 *            noprefix: labels, expressions, sections, data, alignment,
 *            macros) assembled at an address into a flat image, with the
 *            value of every symbol and every diagnostic with its place;
 *   Code     a buffer for callers that build code one instruction at a
 *            time through the structured operands of
 *            qel64_intel64_encoder.h, with labels: make a label, emit
 *            branches and rip-relative references to it, bind it where it
 *            stands, and finish; branches take their short form where the
 *            target is in reach, as the assembler relaxes them.
 * Results are integers (0 for success); an object that an Open or Assemble
 * made is freed by its Free or Close. Nothing is shared between objects:
 * each may be used by one thread at a time, several at once. */
#ifndef QEL64_INTEL64_ASSEMBLER_H
#define QEL64_INTEL64_ASSEMBLER_H

#include <stddef.h>
#include <stdint.h>

#include "qel64_export.h"
#include "qel64_intel64_encoder.h"

QEL64_EXTERN_C_BEGIN

/* ---- Results ------------------------------------------------------------------ */
#define QEL64_PROGRAM_OK 0
#define QEL64_PROGRAM_ERR_SOURCE 1 /* the source has errors: see the diagnostics */
#define QEL64_PROGRAM_ERR_NOMEM 2  /* out of memory */
#define QEL64_PROGRAM_ERR_LABEL 3  /* no such label, or bound twice */
#define QEL64_PROGRAM_ERR_STATE 4  /* a call out of order: emit after finish */
#define QEL64_PROGRAM_ERR_NOT_FOUND 5

#define QEL64_DIAG_ERROR 0
#define QEL64_DIAG_WARNING 1

typedef struct Qel64_Intel64_Diagnostic {
    int i_severity;        /* QEL64_DIAG_ */
    uint32_t u_line;       /* 1-based, 0 when the message has no place */
    uint32_t u_column;     /* 1-based */
    const char *pstr_file; /* the name given (or of an included file) */
    const char *pstr_text; /* the message, as qelasm prints it after "error: " */
} Qel64_Intel64_Diagnostic;

/* ---- Program --------------------------------------------------------------------- */

typedef struct Qel64_Intel64_Program Qel64_Intel64_Program;

/* Assembles i_length bytes of source text (named pstr_name in messages, NULL
 * for "<input>") whose first byte is at i_address. *pp_program is set when
 * the result is QEL64_PROGRAM_OK or QEL64_PROGRAM_ERR_SOURCE (its
 * diagnostics say why), NULL when memory ran out. .include reads files
 * relative to the current folder. */
QEL64_API int Qel64_Intel64_Program_Assemble(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text,
                                             size_t i_length, const char *pstr_name, int64_t i_address,
                                             Qel64_Intel64_Program **pp_program);
/* The image (NULL with *pi_size 0 after errors or for an empty program). */
QEL64_API const uint8_t *Qel64_Intel64_Program_Bytes(const Qel64_Intel64_Program *p_program, size_t *pi_size);
/* The value of a symbol: a label's address, an .equ's value.
 * QEL64_PROGRAM_ERR_NOT_FOUND when the program defines no such name. */
QEL64_API int Qel64_Intel64_Program_Symbol(const Qel64_Intel64_Program *p_program, const char *pstr_name,
                                           int64_t *pi_value);
/* The symbols the program defines, in the order of their definition: their
 * count, and symbol i's name (valid until the program is freed) and value. */
QEL64_API size_t Qel64_Intel64_Program_SymbolCount(const Qel64_Intel64_Program *p_program);
QEL64_API int Qel64_Intel64_Program_SymbolAt(const Qel64_Intel64_Program *p_program, size_t i_index,
                                             const char **ppstr_name, int64_t *pi_value);
QEL64_API size_t Qel64_Intel64_Program_DiagnosticCount(const Qel64_Intel64_Program *p_program);
/* Diagnostic i (in the order they were found), NULL past the count. */
QEL64_API const Qel64_Intel64_Diagnostic *
Qel64_Intel64_Program_Diagnostic(const Qel64_Intel64_Program *p_program, size_t i_index);
QEL64_API void Qel64_Intel64_Program_Free(Qel64_Intel64_Program *p_program);

/* ---- Code -------------------------------------------------------------------------- */

typedef struct Qel64_Intel64_Code Qel64_Intel64_Code;

/* b_flags of an operand given to Qel64_Intel64_Code_Emit: a relative
 * operand (QEL64_OPERAND_REL), or a memory operand with a rip base, whose
 * i_value is a label of the buffer (the target) rather than an address. */
#define QEL64_OPF_LABEL 0x02

/* A buffer whose code starts at i_address; p_enc must stay open until the
 * buffer is closed. */
QEL64_API int Qel64_Intel64_Code_Open(const Qel64_Intel64_Encoder *p_enc, int64_t i_address,
                                      Qel64_Intel64_Code **pp_code);
/* A new label, not bound yet: *pi_label is its number (0, 1, 2 ...). */
QEL64_API int Qel64_Intel64_Code_NewLabel(Qel64_Intel64_Code *p_code, int *pi_label);
/* Binds a label at the current end of the code. */
QEL64_API int Qel64_Intel64_Code_Bind(Qel64_Intel64_Code *p_code, int i_label);
/* Appends one instruction (i_mnemonic from Qel64_Intel64_Encoder_FindMnemonic)
 * of up to QEL64_ENC_MAX_OPERANDS operands, QEL64_ENC_MAX_VEX_OPERANDS for a
 * VEX form that takes four; an encoder error code and p_error (which may be
 * NULL) as Encode gives them. */
QEL64_API int Qel64_Intel64_Code_Emit(Qel64_Intel64_Code *p_code, int i_mnemonic, int i_prefixes,
                                      const Qel64_Intel64_Operand *p_operands, int i_operands,
                                      Qel64_Intel64_EncodeError *p_error);
/* Appends raw bytes (data, or an instruction encoded elsewhere). */
QEL64_API int Qel64_Intel64_Code_Bytes(Qel64_Intel64_Code *p_code, const void *p_bytes, size_t i_size);
/* Lays the code out, relaxes its branches and fills in every label: the
 * bytes stay valid until the buffer is closed. QEL64_PROGRAM_ERR_LABEL when
 * a label used is never bound, QEL64_PROGRAM_ERR_SOURCE when a target is out
 * of reach (a loop to a far label): p_error's text says which. */
QEL64_API int Qel64_Intel64_Code_Finish(Qel64_Intel64_Code *p_code, const uint8_t **ppb_bytes,
                                        size_t *pi_size, Qel64_Intel64_EncodeError *p_error);
/* The address of a bound label, after Finish. */
QEL64_API int Qel64_Intel64_Code_LabelAddress(const Qel64_Intel64_Code *p_code, int i_label,
                                              int64_t *pi_address);
QEL64_API void Qel64_Intel64_Code_Close(Qel64_Intel64_Code *p_code);

QEL64_EXTERN_C_END

#endif
