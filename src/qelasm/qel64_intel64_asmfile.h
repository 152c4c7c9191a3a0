/* qel64_intel64_asmfile.h - the file assembler behind qelasm: a whole source
 * in GNU as's Intel-syntax language (after .intel_syntax noprefix) into a
 * flat binary: the sections in the order they are first named (.text
 * first), each at its alignment, the @nobits ones (.bss) after them and
 * without file bytes. Labels, numeric local labels, expressions, every data,
 * alignment and section directive, macros, repeats, conditionals and
 * .include; branches take the shortest form that fits, found as GNU as does.
 *
 * Private to the project (not installed, not exported by the shared
 * library): the qelasm command and its tests use it. */
#ifndef QEL64_INTEL64_ASMFILE_H
#define QEL64_INTEL64_ASMFILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qel64_export.h"
#include "qel64_intel64_encoder.h"

QEL64_EXTERN_C_BEGIN

#define QEL64_ASM_VERSION "1.0.0"

/* Exit codes of qelasm. */
#define QEL64_ASM_OK 0
#define QEL64_ASM_ERR_SOURCE 1 /* errors in the source, bad usage, unreadable input */
#define QEL64_ASM_ERR_OUTPUT 2 /* the output or the listing cannot be written */

/* What an assembly may be given beyond the text. Zero fields take the
 * defaults. */
typedef struct Qel64_Intel64_AsmOptions {
    int64_t i_base;                        /* address of the image's first byte (default 0) */
    uint64_t u_max_output;                 /* largest image in bytes (default QEL64_ASM_OUTPUT_LIMIT) */
    uint64_t u_max_expanded;               /* largest text macros and repeats may make (default 256 MiB) */
    int b_fatal_warnings;                  /* warnings are errors */
    int b_no_warn;                         /* warnings are not reported (GNU as's -W) */
    FILE *fp_print;                        /* where .print writes, NULL nowhere */
    uint32_t *pu_layout_passes;            /* gets the count of layout passes, when not NULL */
    int b_object;                          /* an ELF64 relocatable object instead of a flat image */
    int b_shared;                          /* -mshared: jumps to globals keep their relocations */
    int b_no_relax_relocations;            /* plain GOTPCREL, never GOTPCRELX */
    int b_noexecstack;                     /* an object marks its stack not executable (.note.GNU-stack) */
    const char *const *ppstr_include_dirs; /* where .include looks after the including file's folder */
    int i_include_dirs;
    int i_dwarf_version; /* --gdwarf-N: the line table's DWARF version (0: 3, 5 after a .file 0) */
    int b_debug_source;  /* -g, --gdwarf-N: a source without .file N gets line rows and a compile unit
                            of DWARF version i_dwarf_version (0: 2), as GNU as makes them */
    /* Not 0: the text is the caller's private anonymous mapping (mmap), read
       from the file pstr_filename, and the assembly gives its pages back
       (madvise) behind the line being read, every i_release_step bytes; the
       caller reads nothing of it afterwards. A message about a line reads
       the file again. Ignored with a listing. */
    size_t i_release_step;
    /* Not NULL: the text is read in blocks as the assembly goes: pstr_text
       is a buffer of i_length bytes, empty at first, that the assembly
       fills by pfn_read(p_read_context, AT, ROOM) calls, each giving the
       count of bytes it put at AT (at most ROOM), 0 at the end of the text
       or -1 when it cannot read (errno says why; also when the text would
       not fit in the buffer). */
    long (*pfn_read)(void *p_read_context, char *pb_at, size_t i_room);
    void *p_read_context;
    int b_no_statement_cache; /* every statement encoded afresh: the same output, for measuring the cache */
} Qel64_Intel64_AsmOptions;

/* Results of Qel64_Intel64_AssembleText besides the error count. */
#define QEL64_ASM_NOMEM (-1)          /* memory ran out */
#define QEL64_ASM_LISTING_FAILED (-2) /* a write of the listing failed; errno tells why */

/* The most bytes an output may hold: 2 GiB less one. A source whose output
 * would be larger is refused with an error on the line that passes it. */
#define QEL64_ASM_OUTPUT_LIMIT 0x7fffffffu

/* Assembles i_length bytes of source text named pstr_filename (for the
 * messages). Every error goes to fp_errors as "FILE:LINE:COL: error: TEXT".
 * On success *ppb_output is a malloc'ed buffer of *pi_output bytes (the
 * caller frees it) and, when fp_listing is not NULL, the listing lines
 * "LINE\tOFFSET\tHEX\tTEXT\n" are written to it and flushed; a source with
 * errors writes no listing. Returns the number of errors (0 for success),
 * QEL64_ASM_NOMEM or QEL64_ASM_LISTING_FAILED, with no output then. */
long Qel64_Intel64_AssembleText(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text, size_t i_length,
                                const char *pstr_filename, FILE *fp_errors, FILE *fp_listing,
                                uint8_t **ppb_output, size_t *pi_output);

/* The same with options (NULL for the defaults). Returns the number of
 * errors, -1 when memory ran out, -2 when the listing could not be
 * written. */
long Qel64_Intel64_AssembleWith(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text, size_t i_length,
                                const char *pstr_filename, const Qel64_Intel64_AsmOptions *p_options,
                                FILE *fp_errors, FILE *fp_listing, uint8_t **ppb_output, size_t *pi_output);

/* The whole command: qelasm [-d DATABASE] [-o OUTPUT] [-l LISTING] SOURCE.
 * Returns the exit code. */
int Qel64_Intel64_Qelasm_Main(int argc, char **argv, FILE *fp_out, FILE *fp_err);

QEL64_EXTERN_C_END

#endif
