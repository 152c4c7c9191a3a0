/* qel64_intel64_encoder.h - encoding x86-64 instructions from the Intel 64
 * instruction database.
 *
 * An encoder holds one opened database (by default the shipped table, built
 * into the library) and turns one instruction into its bytes, at most
 * QEL64_ENC_MAX_BYTES of them. Form selection is the database's: the forms of
 * the mnemonic are tried in chain (priority) order and the first one whose
 * operand methods and sizes accept the operands is encoded. The VEX-encoded
 * instructions, which the database format cannot describe (the
 * general-purpose ones of BMI1 and BMI2, AVX and AVX2 on xmm and ymm
 * registers, FMA), come from a table built into the library; a database
 * that names one of them keeps its own.
 *
 * Two entry points:
 *   structured  Qel64_Intel64_Encoder_FindMnemonic once, then
 *               Qel64_Intel64_Encoder_Encode with an array of operands;
 *   text        Qel64_Intel64_Encoder_EncodeLine with one line of Intel
 *               syntax as GNU as reads it after ".intel_syntax noprefix".
 * Both return 0 or one of the QEL64_ENC_ERR_ codes, and on failure fill a
 * Qel64_Intel64_EncodeError with the code, the 1-based column (text entry) or
 * operand index (structured entry) and a clear text. Neither allocates.
 *
 * The interface is plain C (C99 or C++). An encoder is safe to use from
 * several threads at once once opened: encoding only reads it. */
#ifndef QEL64_INTEL64_ENCODER_H
#define QEL64_INTEL64_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "qel64_export.h"
#include "qel64_types.h"

QEL64_EXTERN_C_BEGIN

#define QEL64_ENC_MAX_BYTES 15   /* an x86 instruction is at most 15 bytes */
#define QEL64_ENC_MAX_OPERANDS 3 /* destination, source, third operand */
/* The VEX forms of the built-in table take a fourth operand: a register
 * written in imm8[7:4] (vpblendvb) or an imm8 after three others
 * (vinserti128); the database's forms take at most QEL64_ENC_MAX_OPERANDS. */
#define QEL64_ENC_MAX_VEX_OPERANDS 4
#define QEL64_ENC_ERROR_TEXT_MAX 160

/* ---- Result codes ---------------------------------------------------------- */
#define QEL64_ENC_OK 0
#define QEL64_ENC_ERR_UNKNOWN_MNEMONIC 1 /* the database has no such mnemonic */
#define QEL64_ENC_ERR_NO_FORM 2          /* no form takes these operand kinds */
#define QEL64_ENC_ERR_IMM_RANGE 3        /* immediate does not fit any form */
#define QEL64_ENC_ERR_SCALE 4            /* index scale other than 1 2 4 8 */
#define QEL64_ENC_ERR_REX_REGISTER 5     /* ah ch dh bh in an instruction needing REX */
#define QEL64_ENC_ERR_DISP_RANGE 6       /* displacement does not fit 32 bits */
#define QEL64_ENC_ERR_REL_RANGE 7        /* branch target out of reach */
#define QEL64_ENC_ERR_SYNTAX 8           /* the text is no instruction */
#define QEL64_ENC_ERR_ADDRESS 9          /* impossible base/index combination */
#define QEL64_ENC_ERR_PREFIX 10          /* lock or rep not allowed here */
#define QEL64_ENC_ERR_SIZE_MISSING 11    /* memory operand needs a size */
#define QEL64_ENC_ERR_OPERAND 12         /* malformed operand struct */
#define QEL64_ENC_ERR_LABEL 13           /* a label where none can stand */
#define QEL64_ENC_ERR_DATABASE 14        /* the database cannot be opened */
#define QEL64_ENC_ERR_NOMEM 15           /* out of memory while opening */
#define QEL64_ENC_ERR_TOO_LONG 16        /* the form's bytes would pass 15 */
#define QEL64_ENC_ERR_LAST QEL64_ENC_ERR_TOO_LONG

/* ---- Registers --------------------------------------------------------------
 * A register is QEL64_REG(class, number). Numbers: general registers rax 0,
 * rcx 1, rdx 2, rbx 3, rsp 4, rbp 5, rsi 6, rdi 7, r8-r15 8-15 (in GPR8
 * 4-7 are spl bpl sil dil; the high bytes ah ch dh bh are class GPR8H with
 * numbers 4-7, as the ModRM field codes them); segments es cs ss ds fs gs
 * 0-5; st(i), mm i, xmm i, ymm i, cr i, dr i by their number. QEL64_REG_NONE (0)
 * is no register. RIP serves only as a memory base. */
#ifdef __cplusplus
#define QEL64_REG(class_, number_) static_cast<uint16_t>(((class_) << 8) | (number_))
#else
#define QEL64_REG(class_, number_) ((uint16_t)(((class_) << 8) | (number_)))
#endif
#define QEL64_REG_CLASS(reg_) ((reg_) >> 8)
#define QEL64_REG_NUMBER(reg_) ((reg_)&0xff)
#define QEL64_REG_NONE 0
#define QEL64_RC_GPR8 1
#define QEL64_RC_GPR8H 2
#define QEL64_RC_GPR16 3
#define QEL64_RC_GPR32 4
#define QEL64_RC_GPR64 5
#define QEL64_RC_SEG 6
#define QEL64_RC_ST 7
#define QEL64_RC_MMX 8
#define QEL64_RC_XMM 9
#define QEL64_RC_CR 10
#define QEL64_RC_DR 11
#define QEL64_RC_RIP 12
#define QEL64_RC_YMM 13 /* taken only by the built-in VEX forms */
#define QEL64_RC_COUNT 14

/* Named registers, for the structured entry. */
#define QEL64_RAX QEL64_REG(QEL64_RC_GPR64, 0)
#define QEL64_RCX QEL64_REG(QEL64_RC_GPR64, 1)
#define QEL64_RDX QEL64_REG(QEL64_RC_GPR64, 2)
#define QEL64_RBX QEL64_REG(QEL64_RC_GPR64, 3)
#define QEL64_RSP QEL64_REG(QEL64_RC_GPR64, 4)
#define QEL64_RBP QEL64_REG(QEL64_RC_GPR64, 5)
#define QEL64_RSI QEL64_REG(QEL64_RC_GPR64, 6)
#define QEL64_RDI QEL64_REG(QEL64_RC_GPR64, 7)
#define QEL64_R8 QEL64_REG(QEL64_RC_GPR64, 8)
#define QEL64_R9 QEL64_REG(QEL64_RC_GPR64, 9)
#define QEL64_R10 QEL64_REG(QEL64_RC_GPR64, 10)
#define QEL64_R11 QEL64_REG(QEL64_RC_GPR64, 11)
#define QEL64_R12 QEL64_REG(QEL64_RC_GPR64, 12)
#define QEL64_R13 QEL64_REG(QEL64_RC_GPR64, 13)
#define QEL64_R14 QEL64_REG(QEL64_RC_GPR64, 14)
#define QEL64_R15 QEL64_REG(QEL64_RC_GPR64, 15)
#define QEL64_EAX QEL64_REG(QEL64_RC_GPR32, 0)
#define QEL64_ECX QEL64_REG(QEL64_RC_GPR32, 1)
#define QEL64_EDX QEL64_REG(QEL64_RC_GPR32, 2)
#define QEL64_EBX QEL64_REG(QEL64_RC_GPR32, 3)
#define QEL64_ESP QEL64_REG(QEL64_RC_GPR32, 4)
#define QEL64_EBP QEL64_REG(QEL64_RC_GPR32, 5)
#define QEL64_ESI QEL64_REG(QEL64_RC_GPR32, 6)
#define QEL64_EDI QEL64_REG(QEL64_RC_GPR32, 7)
#define QEL64_R8D QEL64_REG(QEL64_RC_GPR32, 8)
#define QEL64_R9D QEL64_REG(QEL64_RC_GPR32, 9)
#define QEL64_R10D QEL64_REG(QEL64_RC_GPR32, 10)
#define QEL64_R11D QEL64_REG(QEL64_RC_GPR32, 11)
#define QEL64_R12D QEL64_REG(QEL64_RC_GPR32, 12)
#define QEL64_R13D QEL64_REG(QEL64_RC_GPR32, 13)
#define QEL64_R14D QEL64_REG(QEL64_RC_GPR32, 14)
#define QEL64_R15D QEL64_REG(QEL64_RC_GPR32, 15)
#define QEL64_AX QEL64_REG(QEL64_RC_GPR16, 0)
#define QEL64_CX QEL64_REG(QEL64_RC_GPR16, 1)
#define QEL64_DX QEL64_REG(QEL64_RC_GPR16, 2)
#define QEL64_BX QEL64_REG(QEL64_RC_GPR16, 3)
#define QEL64_SP QEL64_REG(QEL64_RC_GPR16, 4)
#define QEL64_BP QEL64_REG(QEL64_RC_GPR16, 5)
#define QEL64_SI QEL64_REG(QEL64_RC_GPR16, 6)
#define QEL64_DI QEL64_REG(QEL64_RC_GPR16, 7)
#define QEL64_AL QEL64_REG(QEL64_RC_GPR8, 0)
#define QEL64_CL QEL64_REG(QEL64_RC_GPR8, 1)
#define QEL64_DL QEL64_REG(QEL64_RC_GPR8, 2)
#define QEL64_BL QEL64_REG(QEL64_RC_GPR8, 3)
#define QEL64_SPL QEL64_REG(QEL64_RC_GPR8, 4)
#define QEL64_BPL QEL64_REG(QEL64_RC_GPR8, 5)
#define QEL64_SIL QEL64_REG(QEL64_RC_GPR8, 6)
#define QEL64_DIL QEL64_REG(QEL64_RC_GPR8, 7)
#define QEL64_AH QEL64_REG(QEL64_RC_GPR8H, 4)
#define QEL64_CH QEL64_REG(QEL64_RC_GPR8H, 5)
#define QEL64_DH QEL64_REG(QEL64_RC_GPR8H, 6)
#define QEL64_BH QEL64_REG(QEL64_RC_GPR8H, 7)
#define QEL64_XMM(n_) QEL64_REG(QEL64_RC_XMM, (n_))
#define QEL64_YMM(n_) QEL64_REG(QEL64_RC_YMM, (n_))
#define QEL64_MM(n_) QEL64_REG(QEL64_RC_MMX, (n_))
#define QEL64_ST(n_) QEL64_REG(QEL64_RC_ST, (n_))
#define QEL64_ES QEL64_REG(QEL64_RC_SEG, 0)
#define QEL64_CS QEL64_REG(QEL64_RC_SEG, 1)
#define QEL64_SS QEL64_REG(QEL64_RC_SEG, 2)
#define QEL64_DS QEL64_REG(QEL64_RC_SEG, 3)
#define QEL64_FS QEL64_REG(QEL64_RC_SEG, 4)
#define QEL64_GS QEL64_REG(QEL64_RC_SEG, 5)
#define QEL64_RIP QEL64_REG(QEL64_RC_RIP, 0)

/* ---- Operands ---------------------------------------------------------------- */
#define QEL64_OPERAND_NONE 0
#define QEL64_OPERAND_REG 1 /* w_reg */
#define QEL64_OPERAND_IMM 2 /* i_value */
#define QEL64_OPERAND_MEM 3 /* w_seg w_base w_index b_scale b_size i_value (displacement) */
#define QEL64_OPERAND_REL 4 /* i_value: target address of a jmp, jcc, call, loop */

/* Memory operand sizes (b_size): what "byte ptr" ... "xmmword ptr" say. */
#define QEL64_MEM_ANY 0 /* no size written */
#define QEL64_MEM_BYTE 1
#define QEL64_MEM_WORD 2
#define QEL64_MEM_DWORD 4
#define QEL64_MEM_FWORD 6
#define QEL64_MEM_QWORD 8
#define QEL64_MEM_TBYTE 10
#define QEL64_MEM_XMMWORD 16
#define QEL64_MEM_YMMWORD 32 /* taken only by the built-in VEX forms */
#define QEL64_MEM_ZMMWORD 64 /* EVEX forms, taken by none: written, a clear error */

/* b_flags of a memory operand: with a rip base, i_value is the target
 * address instead of the displacement; the displacement is then measured
 * from the end of the instruction, whose address the caller gives. */
#define QEL64_MEMF_RIP_TARGET 0x01

#pragma pack(push, 1)
typedef struct Qel64_Intel64_Operand {
    uint8_t b_kind;   /* QEL64_OPERAND_ */
    uint8_t b_size;   /* QEL64_MEM_ for memory */
    uint8_t b_scale;  /* 1 2 4 8 for memory with an index (0 taken as 1) */
    uint8_t b_flags;  /* QEL64_MEMF_ */
    uint16_t w_reg;   /* register operand */
    uint16_t w_seg;   /* segment override register or QEL64_REG_NONE */
    uint16_t w_base;  /* base register (GPR64, GPR32 or RIP) or QEL64_REG_NONE */
    uint16_t w_index; /* index register (GPR64 or GPR32) or QEL64_REG_NONE */
    int64_t i_value;  /* immediate, displacement or target address */
} Qel64_Intel64_Operand;

/* Written-before-the-mnemonic prefixes (b_prefixes of a request). */
#define QEL64_PREFIX_LOCK 0x01
#define QEL64_PREFIX_REP 0x02     /* rep, f3 */
#define QEL64_PREFIX_REPE 0x04    /* repe, repz, f3 */
#define QEL64_PREFIX_REPNE 0x08   /* repne, repnz, f2 */
#define QEL64_PREFIX_NOTRACK 0x10 /* notrack, 3e: an indirect branch without an end branch */
#define QEL64_PREFIX_DATA16 0x20  /* data16, 66 before a form that has none of its own */
#define QEL64_PREFIX_ADDR32 0x40  /* addr32, 67: memory only through 32-bit registers */

/* b_options of a request. */
#define QEL64_ENCODE_REL_LONG 0x01 /* skip rel8 forms: take the rel32 branch */

typedef struct Qel64_Intel64_EncodeError {
    int i_code;    /* QEL64_ENC_ERR_ */
    int i_column;  /* 1-based column in the text, 0 for the structured entry */
    int i_operand; /* 0-based operand concerned, or -1 */
    char str_text[QEL64_ENC_ERROR_TEXT_MAX];
} Qel64_Intel64_EncodeError;
#pragma pack(pop)

/* The layout a C, C++ or ctypes caller shares with the library. */
QEL64_STATIC_ASSERT(sizeof(Qel64_Intel64_Operand) == 20, "operand layout");
QEL64_STATIC_ASSERT(offsetof(Qel64_Intel64_Operand, w_reg) == 4, "operand layout");
QEL64_STATIC_ASSERT(offsetof(Qel64_Intel64_Operand, i_value) == 12, "operand layout");
QEL64_STATIC_ASSERT(sizeof(Qel64_Intel64_EncodeError) == 12 + QEL64_ENC_ERROR_TEXT_MAX, "error layout");

/* The opened database and the matching data precomputed from it. */
typedef struct Qel64_Intel64_Encoder Qel64_Intel64_Encoder;

/* Opens the shipped table built into the library. */
QEL64_API int Qel64_Intel64_Encoder_OpenDefault(Qel64_Intel64_Encoder **pp_enc);
/* Opens a database file, or a database image of i_size bytes (copied). */
QEL64_API int Qel64_Intel64_Encoder_OpenFile(Qel64_Intel64_Encoder **pp_enc, const char *pstr_filename);
QEL64_API int Qel64_Intel64_Encoder_OpenMemory(Qel64_Intel64_Encoder **pp_enc, const void *p_bytes,
                                               size_t i_size);
/* Frees the encoder (NULL is allowed). */
QEL64_API void Qel64_Intel64_Encoder_Close(Qel64_Intel64_Encoder *p_enc);

/* The bytes of the shipped database and their count. */
QEL64_API const uint8_t *Qel64_Intel64_DefaultDatabase(size_t *pi_size);

/* Looks a mnemonic up once (case-insensitive): the database's, then the
 * built-in VEX table's; *pi_mnemonic is a handle for Encode. 0 or QEL64_ENC_ERR_UNKNOWN_MNEMONIC. */
QEL64_API int Qel64_Intel64_Encoder_FindMnemonic(const Qel64_Intel64_Encoder *p_enc,
                                                 const char *pstr_mnemonic, int *pi_mnemonic);

/* Encodes one instruction at address i_address (for relative operands and
 * rip targets) into pb_out, which takes QEL64_ENC_MAX_BYTES; *pi_length gets
 * the byte count. Nothing beyond the instruction's bytes is written, and
 * nothing at all on failure; a form whose bytes would pass
 * QEL64_ENC_MAX_BYTES (possible only with a database other than the shipped
 * one) does not match. p_error may be NULL. */
QEL64_API int Qel64_Intel64_Encoder_Encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                           const Qel64_Intel64_Operand *p_operands, int i_operands,
                                           int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                           Qel64_Intel64_EncodeError *p_error);

/* Encodes one line of text (i_length bytes, no zero byte needed; a comment
 * after ';' or '#' is allowed, labels are not). Branch targets written as
 * numbers are addresses. The text may end in LF or CR LF; any other line
 * end in it (LF, or CR not followed by a final LF) is QEL64_ENC_ERR_SYNTAX
 * at its column, since the text after it would not be encoded. */
QEL64_API int Qel64_Intel64_Encoder_EncodeLine(const Qel64_Intel64_Encoder *p_enc, const char *pstr_line,
                                               size_t i_length, int64_t i_address, uint8_t *pb_out,
                                               int *pi_length, Qel64_Intel64_EncodeError *p_error);

/* The fixed text of a result code; never NULL. */
QEL64_API const char *Qel64_Intel64_Encoder_ResultText(int i_code);

QEL64_EXTERN_C_END

#endif
