/* test_elf_objects.cpp - qelasm's ELF64 objects against GNU as's: one small
 * source per rule of the object format (each relocation kind, each rule of
 * resolving a value or leaving a relocation, each section kind, each symbol
 * directive, code alignment, the notes, call frame information), assembled
 * by `as --64` and by `qelasm -f elf64` and compared as a linker sees them
 * (test_objects.h). The comparison itself is tested first, on pairs of
 * GNU as objects that differ in one thing a linker sees, or only in things
 * it does not. */
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test_gnuas.h"
#include "test_objects.h"
#include "test_support.h"

namespace {

/* A source and the options both assemblers get (GNU as's spelling: qelasm
 * then runs under the name `as`). */
struct ObjectCase {
    // The name becomes the last part of the gtest test name (see CaseName), so it must be made of
    // letters, digits or underscores and be unique within its table. A repeated name makes gtest
    // reject the instantiation.
    const char *pstr_name;
    const char *pstr_source; /* after ".intel_syntax noprefix" */
    // Empty for most rows. One entry or more does two things: the options go to GNU as after --64,
    // and AssembleWithQelasm stops using qelasm's own command line and calls it through the link
    // named `as` with the same options.
    std::vector<std::string> v_options = {};
};

/* clang-format off */
const ObjectCase k_cases[] = {
    /* ---- Relocations: each kind as GCC's operands ask for it ---- */
    {"Pc32RipRelative", R"(
    .text
    mov eax, DWORD PTR g[rip]
    lea rax, ext[rip]
    lea rcx, ext+16[rip]
    mov QWORD PTR g[rip+8], rax
    ret
    .data
    .globl g
g:  .long 1
)"},
    {"Pc32DotDifferences", R"(
    .text
here: ret
    .data
    .long ext-.
    .long here-.
    .long ext+4-.
    .long here-.+12
    .section .rodata
    .long .L1-.
.L1: .long 0
)"},
    {"Pc32BranchesAcrossSections", R"(
    .text
    jmp .Lcold
    je .Lcold
    call .Lcold
    ret
    .section .text.unlikely,"ax",@progbits
.Lcold: ud2
    jmp .Lback
    .text
.Lback: ret
)"},
    {"Plt32CallsToGlobals", R"(
    .text
    .globl f
    .type f, @function
f:  ret
    .globl h
    .hidden h
h:  ret
    .weak w
w:  ret
caller:
    call f
    call h
    call w
    call undef
    call undef@PLT
    call f@PLT
    call local
    jmp undef@PLT
local: ret
)"},
    {"Abs64Quads", R"(
    .data
    .quad ext
    .quad ext+8
    .quad ext-8
    .quad loc
    .quad loc+3
    .quad .text
    .quad .text+2
loc: .quad 0
    .text
    nop
    lea rax, .data+8[rip]
    lea rax, .text[rip]
    .long .data-.
)"},
    /* a difference of two labels of one section is a number whatever
       their binding, also inside a relocated expression */
    {"DifferencesOfGlobalLabels", R"(
    .text
    .globl f
    .weak w
f:  nop
w:  jmp .Lend
    .rept 200
    nop
    .endr
.Lend: ret
    .data
    .quad f+(.Lend-f)
    .quad w+(.Lend-w)
    .quad (.Lend-w)+f
    .long .Lend-f, f-w
    .uleb128 .Lend-w
)"},
    /* a LEB128 of one label is its offset in its section, of any section,
       with no relocation */
    {"Leb128OfALabel", R"(
    .text
    nop
.Lt: nop
    .p2align 4
.L2: jmp .Lt
    .data
    .quad 0
.Ld: .uleb128 .L2
    .sleb128 .L2-40
    .uleb128 .Ld
    .section .y
    .uleb128 .L2+1000
)"},
    {"Abs32And32S", R"(
    .text
    mov eax, OFFSET FLAT:g
    mov edi, OFFSET FLAT:.LC0
    mov rax, QWORD PTR tab[0+rax*8]
    mov eax, DWORD PTR tab[8+rdx*4]
    jmp [QWORD PTR .L4[0+rax*8]]
    lea rax, ext[rax+rax]
    mov DWORD PTR g, 1
    push OFFSET FLAT:g
    .section .rodata
    .align 8
.L4: .quad .L5
tab: .quad 1, 2
.LC0: .string "x"
    .long g
    .long ext+4
    .text
.L5: ret
    .data
g:  .long 0
)"},
    {"GotPcRelByInstruction", R"(
    .text
    mov rax, QWORD PTR ext@GOTPCREL[rip]
    mov r12, QWORD PTR ext@GOTPCREL[rip]
    mov eax, DWORD PTR ext@GOTPCREL[rip]
    add rax, QWORD PTR ext@GOTPCREL[rip]
    cmp rbx, QWORD PTR ext@GOTPCREL[rip]
    test QWORD PTR ext@GOTPCREL[rip], rcx
    call [QWORD PTR ext@GOTPCREL[rip]]
    jmp [QWORD PTR ext@GOTPCREL[rip]]
    push QWORD PTR ext@GOTPCREL[rip]
    lea rax, ext@GOTPCREL[rip]
    mov rax, QWORD PTR loc@GOTPCREL[rip]
    .data
loc: .quad 0
)"},
    {"GotPcRelWithoutRelaxableKinds", R"(
    .text
    mov rax, QWORD PTR ext@GOTPCREL[rip]
    call [QWORD PTR ext@GOTPCREL[rip]]
    mov eax, DWORD PTR ext@GOTPCREL[rip]
)", {"-mrelax-relocations=no"}},
    {"TlsLocalExec", R"(
    .text
    mov eax, DWORD PTR fs:t@tpoff
    mov DWORD PTR fs:t@tpoff, 5
    lea rax, t@tpoff[rax]
    mov rax, QWORD PTR fs:0
    .section .tbss,"awT",@nobits
    .globl t
    .type t, @object
t:  .zero 4
)"},
    {"TlsInitialExec", R"(
    .text
    mov rax, QWORD PTR te@gottpoff[rip]
    mov eax, DWORD PTR fs:[rax]
    add rax, QWORD PTR te@gottpoff[rip]
    mov r9, QWORD PTR te@gottpoff[rip]
)"},
    {"TlsGeneralDynamic", R"(
    .text
    data16 lea rdi, te@tlsgd[rip]
    .value 0x6666
    rex64
    call __tls_get_addr@PLT
    mov eax, DWORD PTR [rax]
    ret
)"},
    {"TlsLocalDynamic", R"(
    .text
    lea rdi, t@tlsld[rip]
    call __tls_get_addr@PLT
    mov eax, DWORD PTR t@dtpoff[rax]
    lea rdx, u@dtpoff[rax]
    ret
    .section .tbss,"awT",@nobits
    .align 4
t:  .zero 4
u:  .zero 8
    .section .s_dtpoff,"",@progbits
    .quad t@dtpoff
    .long u@dtpoff
)"},
    {"LargeModel", R"(
    .text
.L2:
    movabs r11, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_-.L2
    lea rbx, .L2[rip]
    add rbx, r11
    movabs rax, OFFSET FLAT:g@GOT
    movabs rdx, OFFSET FLAT:s@GOTOFF
    movabs rax, OFFSET FLAT:__tls_get_addr@PLTOFF
    movabs rax, OFFSET FLAT:g
    movabs rax, OFFSET FLAT:g@GOTPLT
    ret
    .data
    .quad ext-.
    .quad .L2-.
s:  .long 0
)"},
    {"GlobalOffsetTable", R"(
    .text
    lea rbx, _GLOBAL_OFFSET_TABLE_[rip]
    add rbx, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_
    mov ecx, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_
    movabs rax, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_
    movabs rax, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_+16
    .data
    .quad _GLOBAL_OFFSET_TABLE_
    .long _GLOBAL_OFFSET_TABLE_-.
    .long _GLOBAL_OFFSET_TABLE_
)"},

    {"MemoryOffsets", R"(
    .text
    movabs eax, DWORD PTR [s_calls]
    movabs rax, QWORD PTR [ext+8]
    movabs QWORD PTR [loc], rax
    movabs al, BYTE PTR [loc+1]
    movabs ax, WORD PTR [ext]
    .data
loc: .quad 0
)"},

    /* ---- Resolved or relocated ---- */
    {"BranchesToGlobalsInTheSameSection", R"(
    .text
    .globl f
f:  nop
    jmp f
    je f
    jmp later
    jne later
    call f
    .weak wk
wk: ret
    jmp wk
    je wk
    jmp ext
    je ext
    .globl later
later: ret
)"},
    {"BranchesToGlobalsUnderShared", R"(
    .text
    .globl f
f:  nop
    jmp f
    je f
    .globl g
    .hidden g
g:  jmp g
    .globl p
    .protected p
p:  jne p
    .globl gi
    .type gi, @gnu_indirect_function
gi: jmp gi
    jmp .Lloc
.Lloc: ret
)", {"-mshared"}},
    {"BranchesToIfuncs", R"(
    .text
    .globl gi
    .type gi, @gnu_indirect_function
gi: jmp gi
    je gi
    .globl gh
    .hidden gh
    .type gh, @gnu_indirect_function
gh: jmp gh
    ret
)"},
    {"LocalSymbolsThroughSectionSymbols", R"(
    .text
    mov eax, DWORD PTR loc[rip]
    mov eax, DWORD PTR .Lhid[rip]
    lea rax, loc+4[rip]
    .data
    .quad 0
loc: .long 5
.Lhid: .long 6
    .quad loc
    .quad .Lhid+2
)"},
    {"LocalSymbolsInMergeSections", R"(
    .text
    lea rax, .LC1[rip]
    lea rax, .LC0[rip]
    movsd xmm0, QWORD PTR .LC2[rip]
    .data
    .quad .LC1
    .quad .LC0
    .quad .LC1+1
    .section .rodata.str1.1,"aMS",@progbits,1
.LC0: .string "ab"
.LC1: .string "cd"
    .section .rodata.cst8,"aM",@progbits,8
    .align 8
.LC2: .long 0
    .long 1072693248
)"},
    {"MergeSectionAddends", R"(
    .section .rodata.str1.1,"aMS",@progbits,1
.LA: .string "abcdef"
.LB: .string "ghijkl"
    .text
    lea rax, .LB[rip]
    lea rax, .LB[rip+4]
    lea rax, .LB[rip+1]
    lea rax, .LB[rip+5]
    lea rax, .LB[rip-4]
    mov DWORD PTR .LB[rip+8], 1
    .data
    .quad .LB
    .quad .LB+1
    .quad .LB-1
    .long .LB-.
    .long .LB+4-.
    .long .LB-4-.
)"},
    {"EquatesInMergeSections", R"(
    .text
    movzx edx, WORD PTR .LC0[rip]
    movq xmm0, QWORD PTR .LC5[rip]
    lea rax, .LC6[rip]
    movabs rax, OFFSET FLAT:.LC8@GOTOFF
    movabs rax, OFFSET FLAT:.LC9@GOTOFF
    .set .LC8, .LC3+4
    .set .LC9, .LC7
    .set .LC0, .LC2+2
    .set .LC5, .LC3+8
    .set .LC6, .LC7
    .section .rodata.cst16,"aM",@progbits,16
    .align 16
.LC2: .long -15, -14, -13, -12
.LC3: .long 14, 14, 14, 14
    .section .rodata.str1.1,"aMS",@progbits,1
.LC7: .string "abc"
)"},
    {"PcRelativeAddendsCountTheBytesAfterTheField", R"(
    .text
    mov DWORD PTR g[rip], 5
    mov WORD PTR g[rip], 5
    cmp BYTE PTR g[rip], 1
    mov QWORD PTR g[rip], -1
    imul eax, DWORD PTR g[rip], 1000
    imul eax, DWORD PTR g[rip], 10
    add DWORD PTR ext[rip], 100000
    test BYTE PTR ext[rip], 4
    .data
    .globl g
g:  .quad 0
)"},

    /* ---- Sections ---- */
    {"StandardSections", R"(
    .text
    nop
    .data
    .byte 1
    .align 8
    .quad 2
    .bss
    .zero 3
    .align 32
    .zero 8
    .section .rodata
    .align 16
    .long 1
)"},
    {"SectionFlagsAndTypes", R"(
    .section .s_aw,"aw"
    .byte 1
    .section .s_ax,"ax",@progbits
    ret
    .section .s_a,"a"
    .byte 2
    .section .s_none,""
    .byte 3
    .section .s_ms2,"aMS",@progbits,2
    .value 65, 0
    .section .s_m16,"aM",@progbits,16
    .quad 1, 2
    .section .s_tls,"awT",@progbits
    .long 1
    .section .s_nobits,"aw",@nobits
    .zero 4
    .section .s_note,"a",@note
    .long 4, 0, 1
    .section .s_init,"aw",@init_array
    .quad 0
    .section .s_fini,"aw",@fini_array
    .quad 0
    .section .s_preinit,"aw",@preinit_array
    .quad 0
    .section .s_x,"x"
    nop
    .section .s_w,"w"
    .byte 5
)"},
    {"SectionFlagsGivenAtFirstUse", R"(
    .section .s_data,"aw",@progbits
    .byte 1
    .text
    nop
    .section .s_data
    .byte 2
    .section .s_data,"aw",@progbits
    .byte 3
    .section .rodata
    .byte 4
)"},
    {"GroupAndLinkOrderSections", R"(
    .section .text.foo,"axG",@progbits,foo,comdat
    .globl foo
    .type foo, @function
foo: ret
    .section .data.foo_data,"awG",@progbits,foo,comdat
    .long 1
    .text
lbl: nop
    .section .s_order,"ao",@progbits,.text
    .byte 7
    .section .text.a,"axG",@progbits,undefsig,comdat
    ret
    .section .text.b,"axG",@progbits,grp2
    call x
    .section .data.b,"awG",@progbits,grp2
    .quad x
    .section .s_o,"ao",@progbits,lbl
    .byte 1
    .section .s_og,"aoG",@progbits,lbl,grp3
    .byte 1
    .section .s_mo,"aMo",@progbits,4,lbl
    .long 1
    .section .s_ol,"ao",@progbits,.Lloc
    .data
.Lloc: .byte 1
)"},
    {"SpecialSectionNames", R"(
    .section .text.unlikely,"ax",@progbits
    ret
    .section .text.startup,"ax",@progbits
    ret
    .section .text.hot
    ret
    .section .data.rel.ro.local,"aw"
    .quad 0
    .section .data.rel.ro,"aw"
    .quad 0
    .section .data.rel.local,"aw"
    .quad 0
    .section .rodata.str1.8,"aMS",@progbits,1
    .align 8
    .string "x"
    .section .rodata.cst16,"aM",@progbits,16
    .align 16
    .quad 1, 2
    .section .rodata.cst4,"aM",@progbits,4
    .align 4
    .long 3
)"},
    {"ThreadLocalSections", R"(
    .globl t
    .section .tdata,"awT",@progbits
    .align 4
    .type t, @object
    .size t, 4
t:  .long 5
    .section .tbss,"awT",@nobits
    .align 8
    .type u, @object
    .size u, 8
u:  .zero 8
    .globl v
    .type v, @tls_object
    .size v, 16
    .align 16
v:  .zero 16
)"},
    {"ArraySections", R"(
    .text
f:  ret
    .section .init_array,"aw"
    .align 8
    .quad f
    .section .fini_array,"aw"
    .align 8
    .quad f
    .section .preinit_array,"aw"
    .align 8
    .quad f
    .section .init_array.00100,"aw"
    .align 8
    .quad f
    .section .ctors,"aw",@progbits
    .quad f
)"},

    /* ---- Symbols ---- */
    {"Visibility", R"(
    .text
    .globl a
    .hidden a
a:  ret
    .globl b
    .internal b
b:  ret
    .globl c
    .protected c
c:  ret
    .hidden uh
    .protected up
    call uh
    call up
    .hidden loc_h
loc_h: ret
)"},
    {"SymbolTypes", R"(
    .text
    .globl f, o, n, i
    .type f, @function
f:  ret
    .type i, @gnu_indirect_function
i:  ret
    .data
    .type o, @object
o:  .long 1
    .type n, @notype
n:  .long 2
    .type lo, @object
lo: .long 3
    .globl u
    .type u, @gnu_unique_object
u:  .long 4
    .comm cm, 8, 8
    .type cm, @common
    .section .tbss,"awT",@nobits
    .globl tl
    .type tl, @tls_object
tl: .zero 4
    .type ext_f, @function
    .globl ext_f
)"},
    {"LocalCommonTypeAndIfunc", R"(
    .text
    .type li, @gnu_indirect_function
li: ret
    .data
    .type n, @common
n:  .long 1
    .type n2, STT_COMMON
n2: .long 2
)"},
    {"UndefinedSymbolsNamedOnlyByDirectives", R"(
    .type tf, @function
    .type to, @object
    .hidden th
    .size ts, 4
    .weak tw
    .local tl
    .protected tp
    .internal ti
    .globl tg
)"},
    {"SymbolSizes", R"(
    .text
    .globl f
    .type f, @function
f:  nop
    ret
    .size f, .-f
    .data
    .globl o
    .type o, @object
    .size o, 12
o:  .zero 12
    .globl p
p:  .quad 0
    .size p, 8
    .globl e
    .set e, 99
    .size e, 4
)"},
    {"CommonAndLocalCommon", R"(
    .bss
    .zero 3
    .comm cbuf, 64, 32
    .comm c1, 1
    .comm c3, 3
    .comm cnoalign, 10
    .comm c16, 16
    .comm c100, 100
    .comm cbig, 4096, 64
    .lcomm lbuf, 16
    .lcomm lsmall, 3
    .lcomm l1, 1
    .lcomm l5, 5
    .lcomm l9, 9
    .local lc
    .comm lc, 24, 8
    .local lcn
    .comm lcn, 5
    .bss
    .zero 2
    .text
    lea rax, cbuf[rip]
    lea rax, lbuf[rip]
    lea rax, lc[rip]
    lea rax, lsmall[rip]
    lea rax, l9[rip]
    lea rax, lcn[rip]
)"},
    {"SetAndEquates", R"(
    .text
    .globl f
f:  ret
    .globl alias
    .set alias, f
    .globl later
    .set later, f+1
    .globl k
    .set k, 42
    .set lk, 7
    .globl kk
    kk = 0x1000
    mov eax, OFFSET FLAT:lk
    call alias
    jmp alias
    lea rax, alias[rip]
    .weak walias
    walias = f
    jmp walias
    .data
    .quad alias
    .quad k
    .globl dalias
    .set dalias, .
    .long 0
)"},
    {"AliasesTakeTypeAndSize", R"(
    .text
    .globl b1
    .set b1, f
    .globl f
f:  ret
    ret
    .type f, @function
    .size f, .-f
    .globl a1, a2, a3, a5, a6
    .set a1, f
    .set a2, f+1
    .type a3, @object
    .set a3, f
    .set a6, a1
    .set l1, f
    .data
    .type o, @object
o:  .long 1
    .size o, 4
    .set a5, o
    .globl a7
    .set a7, o
    .type a7, @notype
    .size a7, 2
    .text
    call b1
    call a1
    jmp b1
    .quad a1
)"},
    {"WeakAndUndefined", R"(
    .text
    .weak w
    call w
    .weak wd
    .type wd, @function
wd: ret
    .globl unused_ext
    .weak unused_weak
    mov rax, QWORD PTR ext@GOTPCREL[rip]
    .data
    .quad ext2
    .local ldef
ldef: .long 0
    .globl g
    .weak g
g:  .long 0
)"},

    /* ---- LEB128 of label differences, sized with the relaxation ---- */
    {"Leb128", R"(
    .text
.L1:
    jmp .L3
    .fill 120, 1, 0x90
.L3:
    jne .L1
    nop
.L2:
    .fill 10, 1, 0x90
    jmp .L4
    .fill 126, 1, 0x90
.L4:
    ret
    .section .rodata
    .uleb128 .L2-.L1
    .sleb128 .L1-.L2
    .uleb128 300, 0, 127, 128, 16383, 16384
    .sleb128 -129, -64, -65, 63, 64, 0
    .uleb128 .L3-.L1
    .uleb128 .L4-.L1
    .sleb128 .L1-.L4
    .uleb128 .Lend-.Lstart
.Lstart:
    .fill 200, 1, 0
.Lend:
    .section .gcc_except_table,"a",@progbits
    .byte 0xff, 0x9b
    .uleb128 .LLSDATT-.LLSDATTD
.LLSDATTD:
    .byte 0x1
    .uleb128 .LLSDACSE-.LLSDACSB
.LLSDACSB:
    .uleb128 .L1-.L1
    .uleb128 .L2-.L1
    .uleb128 .L4-.L1
    .uleb128 0
.LLSDACSE:
    .align 4
    .long 0
.LLSDATT:
)"},

    /* sizes that read sections laid out after theirs: .rodata and the
       debug section read .text.late, whose jump grows; .rodata is laid out
       before it in each round and so again once it moved */
    {"Leb128OfLaterSections", R"(
    .section .rodata
    .uleb128 .Lc3-.Lc1
    .sleb128 .Lc1-.Lc3
    .uleb128 .Lc2-.Lc1
    .section .text.late,"ax",@progbits
.Lc1:
    jmp .Lc3
    .fill 126, 1, 0x90
.Lc2:
    nop
    nop
.Lc3:
    ret
    .section .debug_extra,"",@progbits
    .uleb128 .Lc3-.Lc1
    .uleb128 .Lc2-.Lc1
    .section .rodata
    .uleb128 .Lc3-.Lc2
)"},

    /* the same, where the sizes settle in the first round but the value
       does not: .rodata's LEB128 is one byte before .text.late is laid
       out and after */
    {"Leb128OfALaterSectionOfOneSize", R"(
    .section .rodata
    .uleb128 .Ld2-.Ld1
    .section .text.late,"ax",@progbits
.Ld1:
    jmp .Ld2
    .fill 100, 1, 0x90
.Ld2:
    ret
)"},

    {"OrgSpaceAndFill", R"(
    .data
.Lb: .byte 1
    .org .Lb+4
    .byte 2
    .org 0x10, 0xaa
.Lm:
    .space .Lm-.Lb, 0x55
    .fill 3, 2, 0x1234
    .skip 2
    .text
    nop
    .org .+3, 0x90
    ret
)"},

    /* ---- GCC's instruction forms ---- */
    /* VEX (and bextr's XOP) forms: the displacement before an immediate of
       0, 1 or 4 bytes, an immediate that is a symbol's value, a label of
       the same section (no relocation) and of another */
    {"VexFormsWithSymbols", R"(
    .text
    shlx rax, QWORD PTR x[rip], rcx
    shrx r9d, DWORD PTR ext+12[rip], r15d
    rorx rax, QWORD PTR x[rip], 3
    rorx r12d, DWORD PTR .Lhere[rip], 31
    bextr eax, DWORD PTR x[rip], 0x1234
    bextr rax, QWORD PTR ext[rip], -2
    mulx r8, r9, QWORD PTR tab[0+rax*8]
    pdep eax, ebx, DWORD PTR tab[8+r12*4]
    andn rax, rbx, QWORD PTR fs:ext@tpoff
    blsr ecx, DWORD PTR x
    bextr eax, ebx, OFFSET FLAT:x
    bextr rax, rbx, OFFSET FLAT:ext+8
    rorx eax, ebx, OFFSET small
.Lhere:
    sarx edx, DWORD PTR .Lhere[rip], esi
    ret
    .data
x:  .quad 1
tab: .quad 2, 3
    .set small, 7
)"},
    {"VectorFormsWithSymbols", R"(
    .text
    vmovdqu ymm0, YMMWORD PTR x[rip]
    vmovdqa XMMWORD PTR ext+16[rip], xmm9
    vpaddd ymm1, ymm2, YMMWORD PTR tab[rip]
    vpshufd xmm3, XMMWORD PTR x[rip], 0x1b
    vinserti128 ymm4, ymm5, XMMWORD PTR .Lhere[rip], 1
    vpblendvb ymm6, ymm7, YMMWORD PTR ext[rip], ymm12
    vroundsd xmm0, xmm1, QWORD PTR x[rip], OFFSET small
    vpinsrq xmm0, xmm0, QWORD PTR tab[8+rax*8], 1
    vfmadd231sd xmm0, xmm1, QWORD PTR ext@GOTPCREL[rip]
    vmovq xmm2, QWORD PTR fs:ext@tpoff
    vpsrlq ymm3, ymm4, OFFSET small
    vcmplesd xmm0, xmm1, QWORD PTR x[rip]
    vpbroadcastd ymm0, DWORD PTR tab
    vcvtsi2sd xmm0, xmm0, QWORD PTR ext[rip]
    vzeroupper
.Lhere:
    vmovsd QWORD PTR .Lhere[rip], xmm15
    ret
    .data
x:  .quad 1, 2, 3, 4
tab: .quad 2, 3, 4, 5
    .set small, 7
)"},
    {"GccInstructionForms", R"(
    .text
    rep bsf rax, rdi
    rep bsf ecx, DWORD PTR [rsi]
    rep bsr eax, eax
    rep ret
    rep stosq
    data16 lea rdi, x@tlsgd[rip]
    .value 0x6666
    rex64
    call __tls_get_addr@PLT
    nop DWORD PTR [rax+rax*1+0x0]
    nop WORD PTR cs:[rax+rax*1+0x0]
    endbr64
    lock cmpxchg QWORD PTR [rdi], rsi
    xchg ax, ax
    cvtsi2sd xmm0, QWORD PTR [rip+g]
    .data
g:  .quad 0
)"},

    {"WeakReferences", R"(
    .text
    .weakref wr, target
    call wr
    .weakref wr2, t2
    .weakref wr3, t3
    call t3
    call wr3
    .weakref wr4, t4
    .weakref wr5, loc
    call wr5
loc: ret
    .globl t6
    .weakref wr6, t6
    call wr6
    .data
    .quad wr2
    .quad wr+8
)"},

    {"SymbolVersions", R"(
    .text
    .globl f1
    .type f1, @function
f1: ret
    .size f1, 1
    .symver f1, f@VER_1
    .globl f2
f2: ret
    .symver f2, f@@VER_2
    .globl f3
f3: ret
    .symver f3, g@@@VER_3
lf: ret
    .symver lf, lf@VER_L
    .symver memcpy_old, memcpy@GLIBC_2.2.5
    call memcpy_old
    .symver unused_old, unused@V1
    .symver f4, h@VER_4, remove
    .globl f4
f4: ret
    .globl f5
f5: ret
    .symver f5, k@VER_5, hidden
    .symver f5, k@VER_6, local
    .globl f6
f6: ret
    .symver f6, m@VER_7, hidden
    call f1
    call f2
    call f3
    call f4
    .data
    .quad f3
)"},

    /* ---- Code alignment, notes, .ident ---- */
    {"CodeAlignmentNops", R"(
    .text
    ret
    .p2align 4
    ret
    .p2align 4,,10
    ret
    .p2align 3
    nop
    .p2align 5
    ret
    .p2align 4,,3
    ret
    .balign 16
    push rax
    .align 8
    ret
    .p2align 4
    .data
    .byte 1
    .p2align 3
    .byte 2
    .balign 16, 0xff
    .byte 3
)"},
    {"PaddingOfEveryLength", R"(
    .text
    ret
    .p2align 4
    nop
    nop
    .p2align 4
    .byte 1, 2, 3
    .p2align 4
    .byte 1, 2, 3, 4
    .p2align 4
    .byte 1, 2, 3, 4, 5
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14
    .p2align 4
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .p2align 6
    ret
)"},
    {"NoteGnuStackAndIdent", R"(
    .file "t.c"
    .text
    ret
    .ident "GCC: (test) 1"
    .ident "second"
    .section .note.GNU-stack,"",@progbits
)"},
    {"NoteGnuStackFromTheCommandLine", R"(
    .text
    ret
)", {"--noexecstack"}},
    {"ExecutableStackNote", R"(
    .text
    ret
    .section .note.GNU-stack,"x",@progbits
)"},
    {"GnuPropertyNote", R"(
    .text
    ret
    .section .note.gnu.property,"a"
    .align 8
    .long 4
    .long 16
    .long 5
    .string "GNU"
    .long 0xc0000002
    .long 4
    .long 3
    .align 8
)"},
};

/* Call frame information: .cfi_* into .eh_frame (or .debug_frame). */
const ObjectCase k_cfi_cases[] = {
    {"CfiFunction", R"(
    .text
    .globl f
    .type f, @function
f:
    .cfi_startproc
    push rbp
    .cfi_def_cfa_offset 16
    .cfi_offset 6, -16
    mov rbp, rsp
    .cfi_def_cfa_register 6
    pop rbp
    .cfi_def_cfa 7, 8
    ret
    .cfi_endproc
    .size f, .-f
g:
    .cfi_startproc
    sub rsp, 8
    .cfi_adjust_cfa_offset 8
    add rsp, 8
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
)"},
    {"CfiAdvanceSizes", R"(
    .text
f:
    .cfi_startproc
    nop
    .cfi_def_cfa_offset 16
    .fill 70, 1, 0x90
    .cfi_def_cfa_offset 24
    .fill 300, 1, 0x90
    .cfi_def_cfa_offset 32
    .fill 70000, 1, 0x90
    .cfi_def_cfa_offset 8
    jmp .Lfar
    .fill 200, 1, 0x90
.Lfar:
    .cfi_def_cfa_offset 16
    ret
    .cfi_endproc
)"},
    {"CfiStateAndRegisters", R"(
    .text
f:
    .cfi_startproc
    push rbx
    .cfi_def_cfa_offset 16
    .cfi_rel_offset rbx, 0
    .cfi_remember_state
    .cfi_register rip, rax
    .cfi_undefined rdx
    .cfi_same_value r12
    pop rbx
    .cfi_restore rbx
    .cfi_def_cfa_offset 8
    ret
    .cfi_restore_state
    .cfi_escape 0x2e, 0x10
    ret
    .cfi_endproc
)"},
    {"CfiSimpleSignalFrameReturnColumn", R"(
    .text
e:
    .cfi_startproc simple
    nop
    .cfi_endproc
f:
    .cfi_startproc simple
    .cfi_def_cfa rsp, 8
    .cfi_signal_frame
    nop
    .cfi_endproc
g:
    .cfi_startproc
    .cfi_return_column 15
    nop
    .cfi_endproc
)"},
    {"CfiInitialInstructionsInTheCie", R"(
    .text
h:
    .cfi_startproc
    .cfi_def_cfa_offset 16
    nop
    .cfi_endproc
f:
    .cfi_startproc
    nop
    .cfi_endproc
k:
    .cfi_startproc
    .cfi_def_cfa_offset 16
    .cfi_offset rbx, -16
    nop
    .cfi_endproc
m:
    .cfi_startproc
    .cfi_def_cfa_offset 16
    .cfi_escape 0x2e, 0x10
    nop
    .cfi_endproc
    .section .text.unlikely,"ax",@progbits
s:
    .cfi_startproc simple
    .cfi_def_cfa rsp, 16
    .cfi_remember_state
    nop
    .cfi_endproc
t:
    .cfi_startproc simple
    .cfi_def_cfa rsp, 16
    .cfi_offset rip, -8
    nop
    .cfi_endproc
)"},
    {"CfiPersonalityAndLsda", R"(
    .text
    .globl f
f:
    .cfi_startproc
    .cfi_personality 0x9b,DW.ref.__gxx_personality_v0
    .cfi_lsda 0x1b,.LLSDA0
    push rbx
    .cfi_def_cfa_offset 16
    pop rbx
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
g:
    .cfi_startproc
    .cfi_personality 0x3,__gxx_personality_v0
    ret
    .cfi_endproc
    .section .gcc_except_table,"a",@progbits
.LLSDA0:
    .byte 0xff, 0xff, 0x1, 0
    .hidden DW.ref.__gxx_personality_v0
    .weak DW.ref.__gxx_personality_v0
    .section .data.rel.local.DW.ref.__gxx_personality_v0,"awG",@progbits,DW.ref.__gxx_personality_v0,comdat
    .align 8
    .type DW.ref.__gxx_personality_v0, @object
    .size DW.ref.__gxx_personality_v0, 8
DW.ref.__gxx_personality_v0:
    .quad __gxx_personality_v0
)"},
    {"CfiSharedCieAcrossSections", R"(
    .text
f:
    .cfi_startproc
    ret
    .cfi_endproc
    .section .text.unlikely,"ax",@progbits
f.cold:
    .cfi_startproc
    .cfi_def_cfa_offset 16
    ud2
    .cfi_endproc
)"},
    {"CfiSections", R"(
    .cfi_sections .debug_frame
    .text
f:
    .cfi_startproc
    push rax
    .cfi_def_cfa_offset 16
    pop rax
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
g:
    .cfi_startproc
    .cfi_personality 0x3,__gxx_personality_v0
    .cfi_lsda 0x3,.LL
    .cfi_signal_frame
    ret
    .cfi_endproc
    .section .text.b,"ax",@progbits
h:
    .cfi_startproc
    .cfi_return_column 15
    .fill 300, 1, 0x90
    .cfi_def_cfa_offset 16
    ret
    .cfi_endproc
.LL:
)"},
    {"CfiBothSections", R"(
    .cfi_sections .eh_frame, .debug_frame
    .text
f:
    .cfi_startproc
    push rax
    .cfi_def_cfa_offset 16
    pop rax
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .section .text.unlikely,"ax",@progbits
g:
    .cfi_startproc simple
    .cfi_def_cfa rsp, 8
    ret
    .cfi_endproc
)"},
};
/* clang-format on */

/* The files of one case: the source, GNU as's object and qelasm's. */
struct CaseFiles {
    // Derives the paths from the directory and creates nothing. The source is shared by both
    // assemblers, while each has an object of its own, so neither run can overwrite the other's
    // result or be mistaken for it.
    explicit CaseFiles(const std::string &str_dir)
        : str_source(str_dir + "/case.s"), str_gas(str_dir + "/as.o"), str_qelasm(str_dir + "/qelasm.o"),
          str_as_link(str_dir + "/as") {}
    // str_as_link ends in "/as" because the last part of the path is what qelasm goes by when it
    // runs under that name. It is made only for cases with options. Members are initialized in the
    // order declared here, which the constructor's list follows.
    std::string str_source, str_gas, str_qelasm, str_as_link;
};

// The one place where the full text of a source is put together. The failure message of
// ExpectSameObjects uses it too, so what is printed is exactly what was assembled, line for line.
std::string SourceOf(const ObjectCase &s_case) {
    // The directive stands on a line of its own ahead of the case, which shifts the case's line
    // numbers by one. The lines expected in k_refused count on that, so another line added here
    // would move them all.
    return std::string(".intel_syntax noprefix\n") + s_case.pstr_source;
}

/* GNU as over the case: its error text, "" after success. */
std::string AssembleWithGnuAs(const ObjectCase &s_case, const CaseFiles &s_files,
                              const std::string &str_out) {
    // --64 is given explicitly so that the output is ELF64 whatever the installed assembler's
    // default is. The output path is a parameter and not s_files.str_gas, because the comparison
    // tests assemble two sources into two objects in the same directory.
    std::vector<std::string> v_args{qel64test::FindProgram("as"), "--64"};
    // The case's options stand before -o and the source, in the same order as in
    // AssembleWithQelasm, so both command lines differ only in the program and the output path.
    v_args.insert(v_args.end(), s_case.v_options.begin(), s_case.v_options.end());
    v_args.insert(v_args.end(), {"-o", str_out, s_files.str_source});
    qel64test::RunResult s_run = qel64test::Run(v_args);
    // The prefix makes the result non-empty for a nonzero status even when the assembler printed
    // nothing, so callers can test for success by comparing with "". Warnings of a successful run
    // are dropped: with status 0 the error text is not returned.
    return s_run.status == 0 ? "" : "as failed (" + std::to_string(s_run.status) + "):\n" + s_run.err;
}

/* qelasm over the case: `qelasm -f elf64`, or under the name `as` with GNU
 * as's options when the case has some. */
qel64test::RunResult AssembleWithQelasm(const ObjectCase &s_case, const CaseFiles &s_files) {
    // Without options the test covers qelasm's own command line, where the object format has to be
    // asked for with -f elf64. With options it covers the `as` spelling, where --64 takes that
    // place. Both write to the same path, so callers need not know which was used.
    if (s_case.v_options.empty())
        return qel64test::Run(
            {QEL64_QELASM_EXE, "-f", "elf64", "-o", s_files.str_qelasm, s_files.str_source});
    // The link is symbolic, so the program run is still the built executable and only the name it
    // is called by changes. The -f replaces a link left by an earlier call for the same directory,
    // where a plain ln -s would fail.
    qel64test::Run({"/bin/ln", "-sf", QEL64_QELASM_EXE, s_files.str_as_link});
    // The first element is the link and not QEL64_QELASM_EXE: running the executable by its real
    // path would give it the `as` options under its own name.
    std::vector<std::string> v_args{s_files.str_as_link, "--64"};
    v_args.insert(v_args.end(), s_case.v_options.begin(), s_case.v_options.end());
    v_args.insert(v_args.end(), {"-o", s_files.str_qelasm, s_files.str_source});
    // The whole result is returned, unlike the text from AssembleWithGnuAs, because callers look
    // at different parts of it: ExpectSameObjects wants status 0, while the refused cases want
    // status 1 and search the error text for line numbers.
    return qel64test::Run(v_args);
}

// Assembles the case with both programs and compares the two objects. It returns void because
// gtest's ASSERT_ macros need that. A failed ASSERT_ leaves only this function and not the test
// that called it, so a caller that does more afterwards would have to check for the failure
// itself.
void ExpectSameObjects(const ObjectCase &s_case) {
    // Declared before s_files, whose paths are built from it, and kept to the end of the function
    // because both assemblers and the comparison read and write there.
    qel64test::TempDir s_dir;
    CaseFiles s_files(s_dir.path);
    qel64test::WriteFile(s_files.str_source, SourceOf(s_case));
    // GNU as runs first, as the reference. If it refuses the source there is nothing to compare
    // with, and the failure lies with the case or the installed assembler, so the test stops
    // before qelasm is blamed.
    const std::string str_gas_error = AssembleWithGnuAs(s_case, s_files, s_files.str_gas);
    ASSERT_EQ(str_gas_error, "");
    qel64test::RunResult s_run = AssembleWithQelasm(s_case, s_files);
    // This has to be an ASSERT: after a failed run there may be no object, and the comparison
    // would then report a reading error instead of the message qelasm printed.
    ASSERT_EQ(s_run.status, 0) << s_run.err;
    // GNU as's object is the first argument and qelasm's the second, so what the text reports for
    // the first side is the expected form. An empty text means that no difference was found.
    const std::string str_diff = qel64obj::CompareObjects(s_files.str_gas, s_files.str_qelasm);
    // The source is printed together with the difference, as relocation and symbol entries are
    // given by offsets that mean little without the lines that made them. The text is built only
    // when the check fails.
    EXPECT_EQ(str_diff, "") << s_case.pstr_name << ": the objects differ as a linker sees them:\n"
                            << str_diff << "source:\n"
                            << SourceOf(s_case);
}

// One fixture serves both tables, k_cases and k_cfi_cases. They are told apart by the prefix of
// their instantiation and go through the same test body.
class ElfObjects : public ::testing::TestWithParam<ObjectCase> {
  protected:
    // The check stands in SetUp because gtest does not run a test's body once SetUp has skipped.
    // Put into ExpectSameObjects it would return from that function alone.
    void SetUp() override { QEL64_SKIP_WITHOUT_GNU_AS(); }
};

// Runs once for each row of the instantiated tables. A new rule of the object format is covered by
// adding a row, with no new test code.
TEST_P(ElfObjects, QelasmWritesWhatGnuAsWrites) {
    ExpectSameObjects(GetParam());
}

// gtest finds this function by argument-dependent lookup, so it must stay in the namespace of
// ObjectCase. Without it gtest would print the raw bytes of the struct as the parameter, pointers
// included, which differ from run to run.
void PrintTo(const ObjectCase &s_case, std::ostream *p_out) {
    *p_out << s_case.pstr_name;
}

// Without this function gtest would number the cases, and inserting a row would rename the ones
// after it. With it the first row is Rules/ElfObjects.QelasmWritesWhatGnuAsWrites/Pc32RipRelative,
// which can be given to --gtest_filter.
std::string CaseName(const ::testing::TestParamInfo<ObjectCase> &s_info) {
    return s_info.param.pstr_name;
}

INSTANTIATE_TEST_SUITE_P(Rules, ElfObjects, ::testing::ValuesIn(k_cases), CaseName);
// The prefix must differ from the one above, as gtest puts it in front of the suite's name. Case
// names therefore need to be unique only within one table.
INSTANTIATE_TEST_SUITE_P(CallFrames, ElfObjects, ::testing::ValuesIn(k_cfi_cases), CaseName);

/* A source of a few megabytes, as a large compilation unit has it: aligned
 * functions with call frames, branches short and long forward and back,
 * rip-relative loads, tables of label differences in .rodata, pointers in
 * .data and LEB128 lengths in a section that is not allocated. Its text and
 * arrays are past the size from which qelasm keeps its memory on huge
 * pages, so the large run's allocation is the one that assembles it. */
std::string LargeUnit() {
    // The fixed seed makes the source the same in each run. The C++ standard fixes the sequence of
    // mt19937, but not that of the distribution classes, so the draws below use % and give the
    // same text with each standard library. Adding, removing or reordering a draw changes
    // everything generated after it.
    std::mt19937 s_rng(20270103);
    // One text per section. A single loop fills all four and they are joined at the end, so each
    // section is entered once instead of being switched to and back for each function.
    std::string str_text, str_rodata, str_data, str_lengths;
    for (int f = 0; f < 3000; f++) {
        // The underscore keeps function and block numbers apart. Block 23 of function 1 is .L1_23
        // and block 3 of function 12 is .L12_3; without it both would be .L123, a label defined
        // twice.
        const std::string str_f = "f" + std::to_string(f), str_l = ".L" + std::to_string(f) + "_";
        // The start label stands right after the function's own label with no bytes between them,
        // so both have the same address. After the push the frame's CFA is 16 bytes above rsp, and
        // register 3, which is rbx in the DWARF numbering, is saved at CFA-16.
        str_text +=
            "    .p2align 4\n    .globl " + str_f + "\n    .type " + str_f + ", @function\n" + str_f + ":\n" +
            str_l +
            "start:\n    .cfi_startproc\n    push rbx\n    .cfi_def_cfa_offset 16\n    .cfi_offset 3, -16\n";
        // Gives 3 to 8 blocks. The lower bound matters: the .rodata entry of each function
        // subtracts label 0 from label 1, so a function must have at least those two.
        const int i_blocks = 3 + static_cast<int>(s_rng() % 6);
        for (int b = 0; b < i_blocks; b++) {
            // Block labels are numbered from 0 in the order of the code, so a branch to a number
            // up to b goes backward and one to a higher number goes forward.
            str_text += str_l + std::to_string(b) + ":\n";
            // A block gets 0 to 13 instructions. For k = 13 down to 1, the values 12, 9, 6 and 3
            // make loads of 6 bytes and the other nine make leas of 8 bytes, 96 bytes together. A
            // short branch reaches 127 bytes forward, so it can span one full block but not two,
            // and the unit gets a mix of short and long branches.
            for (unsigned k = s_rng() % 14; k > 0; k--)
                str_text += k % 3 == 0 ? "    mov eax, DWORD PTR g" + std::to_string(f % 7) + "[rip]\n"
                                       : "    lea rdx, [rax+rbx*8+0x1234]\n";
            // The range includes i_blocks itself, the label of the epilogue written after this
            // loop. With 3 blocks the targets are 0 to 3. A greater number would name a label that
            // is not defined.
            int i_target = static_cast<int>(s_rng() % static_cast<unsigned>(i_blocks + 1));
            // Both kinds are drawn because they grow differently. The short forms of jmp and jle
            // take 2 bytes each, while the long forms take 5 and 6, so the choice moves the code
            // behind it by different amounts.
            str_text += std::string(s_rng() % 2 == 0 ? "    jle " : "    jmp ") + str_l +
                        std::to_string(i_target) + "\n";
            // About a quarter of the blocks end with this pair: align to 16 if that takes at most
            // 10 bytes, otherwise to 8. At offset 0x23 the first would need 13 bytes and does
            // nothing, and the second pads 5 bytes to 0x28. At 0x28 the first pads 8 bytes to 0x30
            // and the second has nothing left to do. The padding depends on how long the branches
            // before it became.
            if (s_rng() % 4 == 0)
                str_text += "    .p2align 4,,10\n    .p2align 3\n";
        }
        // The label numbered i_blocks is the highest branch target and also ends the last block.
        // The end label follows .cfi_endproc, which puts no bytes into .text, so end minus start
        // equals the value given to .size.
        str_text += str_l + std::to_string(i_blocks) +
                    ":\n    pop rbx\n    .cfi_def_cfa_offset 8\n    ret\n" + "    .cfi_endproc\n" + str_l +
                    "end:\n    .size " + str_f + ", .-" + str_f + "\n";
        // The length of block 0, with its branch and any padding after it. Both labels are in
        // .text, so the value is a plain number with no relocation, but it is known only once the
        // branches between the labels have their final size.
        str_rodata += "    .long " + str_l + "1-" + str_l + "0\n";
        // Each entry names a global function, so it leaves one 64-bit relocation against that
        // symbol: 3000 of them in .data.
        str_data += "    .quad " + str_f + "\n";
        // The length of the whole function, from 9 bytes up to under a thousand. It takes one
        // LEB128 byte below 128 and two from 128 on, so the size of this section too depends on
        // the final size of the code in .text.
        str_lengths += "    .uleb128 " + str_l + "end-" + str_l + "start\n";
    }
    // str_text comes first without a section directive, since an assembler starts in .text. The
    // .data directive at the end of this line stays in force for the variables and the pointers
    // that are added next.
    std::string str_source = str_text + "    .section .rodata\n" + str_rodata + "    .data\n";
    // Defines g0 to g6, the names the loads above use through f % 7, so the two sevens have to
    // change together. There is no .globl, so they are local symbols, and the loads in .text refer
    // to them before they are defined. They fill 28 bytes, which puts the first function pointer
    // at .data+0x1c.
    for (int g = 0; g < 7; g++)
        str_source += "g" + std::to_string(g) + ": .long " + std::to_string(g) + "\n";
    // str_data goes before the .section directive so that the pointers still land in .data. The
    // .lengths section is given no flags, and it is written last, after the code it measures.
    return str_source + str_data + "    .section .lengths\n" + str_lengths;
}

TEST(LargeObjects, AUnitOfMegabytesIsWhatGnuAsWrites) {
    // This test has no fixture, so the check must stand in the body itself, and first, before time
    // is spent on generating and assembling the source.
    QEL64_SKIP_WITHOUT_GNU_AS();
    // Must outlive the call below: ObjectCase holds a bare pointer to the characters and no copy.
    const std::string str_source = LargeUnit();
    // Guards the purpose of the test against changes to LargeUnit. The limit is 4194304 bytes,
    // about 1400 for each of the 3000 functions. A generator that wrote less would still assemble
    // and compare equal, but would no longer be a large unit.
    ASSERT_GT(str_source.size(), size_t{4} << 20);
    // No options are given, so qelasm runs here with its own command line.
    ExpectSameObjects({"LargeUnit", str_source.c_str()});
}

/* ---- The comparison itself ---------------------------------------------------- */

/* Two sources that GNU as turns into objects a linker tells apart by the
 * entry str_expected names (a key of the view, or "bytes" for contents), or
 * that it cannot tell apart (str_expected empty). */
struct ComparisonCase {
    // Used as the test's name under the same rules as ObjectCase's, and also as the name of the
    // temporary ObjectCase made for each of the two sources.
    const char *pstr_name;
    // Becomes a.o, the side called "a" in the comparison's text. Unlike the raw strings above,
    // these sources start without a newline, as no line numbers are checked.
    const char *pstr_a;
    // Becomes b.o, called "b". Apart from the rows with an empty expectation, the pair should
    // differ in the one property the row is named after, so that the text found can come from
    // nothing else.
    const char *pstr_b;
    // Searched for as a part of the whole text, so it may be a key ("section .bss:"), a piece of a
    // value from either side ("align=0x8", "value=0x1") or a line's start such as "only in b:". It
    // should be specific enough to show which property was noticed.
    const char *pstr_expected;
};

/* clang-format off */
const ComparisonCase k_comparisons[] = {
    {"OneByte", ".text\nmov eax, 1\n", ".text\nmov eax, 2\n", "section .text: bytes first differ at offset 0x1"},
    {"NobitsSizeNotBytes", ".bss\n.zero 4\n", ".bss\n.zero 8\n", "section .bss:"},
    {"Alignment", ".data\n.align 8\n.byte 1\n", ".data\n.align 16\n.byte 1\n", "align=0x8"},
    {"SectionFlags", ".section .s,\"a\"\n.byte 1\n", ".section .s,\"aw\"\n.byte 1\n", "flags=A "},
    {"SectionType", ".section .s,\"a\",@progbits\n.byte 1\n", ".section .s,\"a\",@note\n.byte 1\n", "type=NOTE"},
    {"EntrySize", ".section .s,\"aM\",@progbits,4\n.long 1\n", ".section .s,\"aM\",@progbits,2\n.long 1\n",
     "entsize=0x4"},
    {"MissingSection", ".text\nnop\n", ".text\nnop\n.section .s,\"a\"\n", "only in b: section .s:"},
    {"RelocationAddend", ".data\n.quad x+1\n", ".data\n.quad x+2\n", "R_X86_64_64 x+0x1"},
    {"RelocationType", ".data\n.long x\n", ".data\n.long x-.\n", "R_X86_64_PC32"},
    {"RelocationTarget", ".data\n.quad x\n", ".data\n.quad y\n", "R_X86_64_64 y+0x0"},
    {"RelocationOffset", ".data\n.quad x\n", ".data\n.quad 0\n.quad x\n", "only in b: reloc .data+0x000008"},
    {"LocalPlaceNotSymbol", ".data\n.quad 0\nl: .quad 0\n.quad l\n", ".data\n.quad 0\nl: .quad 0\n.quad .data\n",
     "R_X86_64_64 .data+0x8"},
    {"MergeSymbolStaysApart",
     ".section .rodata.str1.1,\"aMS\",@progbits,1\n.LC0: .string \"ab\"\n.LC1: .string \"cd\"\n"
     ".text\nlea rax, .LC1[rip]\n",
     ".section .rodata.str1.1,\"aMS\",@progbits,1\n.LC0: .string \"ab\"\n.LC1: .string \"cd\"\n"
     ".text\nlea rax, .rodata.str1.1+3[rip]\n",
     ":[0x3]-0x4"},
    {"Binding", ".globl s\n.text\ns: ret\n", ".weak s\n.text\ns: ret\n", "symbol s:"},
    {"Visibility", ".globl s\n.text\ns: ret\n", ".globl s\n.hidden s\n.text\ns: ret\n", "HIDDEN"},
    {"SymbolType", ".globl s\n.text\ns: ret\n", ".globl s\n.type s,@function\n.text\ns: ret\n", "FUNC"},
    {"SymbolSize", ".globl s\n.text\ns: ret\n.size s, 1\n", ".globl s\n.text\ns: ret\n", "size=0x1"},
    {"SymbolValue", ".globl s\n.text\ns: ret\n", ".globl s\n.text\nnop\ns: ret\n", "value=0x1"},
    {"SymbolSection", ".globl s\n.text\ns: ret\n", ".globl s\n.data\ns: .byte 0\n", ".text value"},
    {"CommonAlignment", ".comm c, 8, 8\n", ".comm c, 8, 16\n", "COMMON align=0x8"},
    {"StackNoteFlags", ".section .note.GNU-stack,\"\",@progbits\n", ".section .note.GNU-stack,\"x\",@progbits\n",
     "section .note.GNU-stack:"},
    {"StackNotePresence", ".section .note.GNU-stack,\"\",@progbits\n", "nop\n", "only in a: section .note.GNU-stack"},
    {"Ident", ".ident \"one\"\n", ".ident \"two\"\n", "strings \"one\""},
    /* What a linker does not see. */
    {"SymbolOrder", ".globl a, b\n.text\na: ret\nb: ret\n", ".globl b, a\n.text\na: ret\nb: ret\n", ""},
    {"SectionOrder", ".data\n.byte 1\n.section .s,\"a\"\n.byte 2\n", ".section .s,\"a\"\n.byte 2\n.data\n.byte 1\n", ""},
    {"LocalSymbols", ".text\nl1: ret\n", ".text\nl2: ret\n", ""},
    {"SectionSymbolOrLocal", ".data\n.quad 0\nl: .quad 0\n.quad l+1\n", ".data\n.quad 0\nl: .quad 0\n.quad .data+9\n", ""},
    {"IdentPadding", ".ident \"one\"\n", ".ident \"one\"\n.ident \"one\"\n", ""},
};
/* clang-format on */

class ObjectComparison : public ::testing::TestWithParam<ComparisonCase> {
  protected:
    void SetUp() override { QEL64_SKIP_WITHOUT_GNU_AS(); }
};

// Tests the comparison apart from qelasm: both objects come from GNU as, so a failure here means
// that the results of ElfObjects cannot be relied on either way.
TEST_P(ObjectComparison, FindsWhatALinkerSeesAndOnlyThat) {
    const ComparisonCase &s_case = GetParam();
    qel64test::TempDir s_dir;
    // The paths of both objects are kept beyond the loop, because the comparison needs the two
    // files at the same time.
    std::string v_objects[2];
    const char *const v_sources[2] = {s_case.pstr_a, s_case.pstr_b};
    for (int i = 0; i < 2; i++) {
        // Wraps the text in an ObjectCase with no options, so that SourceOf and AssembleWithGnuAs
        // can be used as they are.
        ObjectCase s_source{s_case.pstr_name, v_sources[i]};
        // Both rounds use the same directory and so the same case.s. The second source overwrites
        // the first, which is fine as a.o has been written by then.
        CaseFiles s_files(s_dir.path);
        qel64test::WriteFile(s_files.str_source, SourceOf(s_source));
        // The objects get names of their own instead of s_files.str_gas, which is the same path in
        // both rounds: with it the second object would replace the first, and a file would be
        // compared with itself.
        v_objects[i] = s_dir.Path(i == 0 ? "a.o" : "b.o");
        ASSERT_EQ(AssembleWithGnuAs(s_source, s_files, v_objects[i]), "");
    }
    // The last two arguments are the names of the sides in the text. The rows that expect "only in
    // a:" or "only in b:" depend on them.
    const std::string str_diff = qel64obj::CompareObjects(v_objects[0], v_objects[1], "a", "b");
    // Pairs that a linker cannot tell apart are handled separately and leave here. An empty string
    // is found in any text, so the search below would pass for them whatever the comparison
    // reported.
    if (*s_case.pstr_expected == '\0') {
        EXPECT_EQ(str_diff, "");
        return;
    }
    // A part is searched for instead of comparing the whole text, because one change can alter
    // several entries: a moved symbol, for example, also comes with different bytes in its
    // section.
    EXPECT_NE(str_diff.find(s_case.pstr_expected), std::string::npos)
        << "no '" << s_case.pstr_expected << "' in:\n"
        << str_diff;
    // The counterpart to the check above: an object compared with itself must give nothing, so a
    // comparison that reported a difference for each pair would fail here.
    EXPECT_EQ(qel64obj::CompareObjects(v_objects[0], v_objects[0], "a", "a"), "");
}

void PrintTo(const ComparisonCase &s_case, std::ostream *p_out) {
    *p_out << s_case.pstr_name;
}

std::string ComparisonName(const ::testing::TestParamInfo<ComparisonCase> &s_info) {
    return s_info.param.pstr_name;
}

INSTANTIATE_TEST_SUITE_P(Pairs, ObjectComparison, ::testing::ValuesIn(k_comparisons), ComparisonName);

/* Broken objects read as errors, never as a view: every truncation of a
 * GNU as object and a damaged symbol table. */
TEST(ObjectReader, RefusesBrokenObjects) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    qel64test::TempDir s_dir;
    // Small but with something of each kind the reader handles: two sections with contents, a
    // relocation in each, a defined global symbol and an undefined one.
    const ObjectCase s_case{"small", ".globl f\n.text\nf: call g\n.data\n.quad f\n"};
    CaseFiles s_files(s_dir.path);
    qel64test::WriteFile(s_files.str_source, SourceOf(s_case));
    ASSERT_EQ(AssembleWithGnuAs(s_case, s_files, s_files.str_gas), "");
    // The object is held in memory so that the loop at the end can cut it without writing more
    // files. It tries the lengths 0, 7, 14 and so on below the full size.
    const std::string str_object = qel64test::ReadFile(s_files.str_gas);
    // The complete object is read first as a control. If the reader refused it as well, the
    // refusals of the shortened ones would prove nothing.
    const qel64obj::ObjectView s_whole = qel64obj::ReadObject(str_object);
    // Stops the test when reading failed, since the lookups below use at(), which throws for a
    // missing key and would hide the reader's own error text.
    ASSERT_TRUE(s_whole.b_ok) << s_whole.str_error;
    // The call's opcode is the byte at offset 0, so its 4-byte field starts at 1. The addend is -4
    // because the processor counts the displacement from the end of that field, while the
    // relocation is computed from its start.
    EXPECT_EQ(s_whole.v_entries.at("reloc .text+0x000001"), "R_X86_64_PLT32 g-0x4");
    // f is defined in this very object but is global, so the relocation keeps its name instead of
    // turning into .text plus an offset. An absolute address needs no correction, hence the addend
    // 0.
    EXPECT_EQ(s_whole.v_entries.at("reloc .data+0x000000"), "R_X86_64_64 f+0x0");
    // NOTYPE and size 0 are what a symbol has without .type and .size directives. The value is its
    // offset in .text, where f is the first thing.
    EXPECT_EQ(s_whole.v_entries.at("symbol f"), "GLOBAL NOTYPE DEFAULT .text value=0x0 size=0x0");
    // No directive declares g. A symbol that is used and not defined becomes a global undefined
    // one, which is why GLOBAL is expected here as well.
    EXPECT_EQ(s_whole.v_entries.at("symbol g"), "GLOBAL NOTYPE DEFAULT UND value=0x0 size=0x0");
    /* The section header table stands at the end of GNU as's objects. */
    for (size_t i_size = 0; i_size < str_object.size(); i_size += 7)
        EXPECT_FALSE(qel64obj::ReadObject(str_object.substr(0, i_size)).b_ok) << i_size << " bytes";
}

/* ---- Values an object cannot hold -------------------------------------------------------- */

/* A source GNU as refuses, and the lines it names: qelasm must refuse it
 * too, name the same lines, and write no object. */
struct RefusedCase {
    // Serves as the test's name, again under gtest's rules, and is passed on to the ObjectCase the
    // test builds.
    const char *pstr_name;
    const char *pstr_source; /* after ".intel_syntax noprefix" */
    std::vector<int> v_lines;
};

void PrintTo(const RefusedCase &s_case, std::ostream *p_out) {
    *p_out << s_case.pstr_name;
}

/* clang-format off */
const RefusedCase k_refused[] = {
    {"LebOfAnUndefinedSymbol", "\n.data\n.uleb128 foo\n.sleb128 bar+1\n.uleb128 1\n", {4, 5}},
    {"LebAcrossSections", "\n.data\n.Lx: .byte 1\n.text\n.Ly: nop\n.data\n.uleb128 .Ly-.Lx\n", {8}},
    {"SpaceOfAnUndefinedSymbol", "\n.data\n.byte 1\n.space foo\n.byte 2\n", {5}},
    {"SpaceAcrossSections", "\n.data\n.byte 1\n.Lx:\n.text\n.Ly: nop\n.data\n.space .Ly-.Lx\n", {9}},
    {"FillOfAnUndefinedSymbol", "\n.data\n.fill foo, 1, 0\n", {4}},
    {"SizeOfAnUndefinedSymbol", "\n.text\n.globl f\nf: ret\n.size f, foo\n", {6}},
    {"SizeAcrossSections", "\n.text\ng: ret\n.data\n.Ld: .byte 0\n.text\n.size g, .Ld-g\n", {8}},
    {"OrgToAnUndefinedSymbol", "\n.data\n.byte 1\n.org foo\n.byte 2\n", {5}},
    {"OrgToAnotherSection", "\n.text\n.Ly: nop\n.data\n.byte 1\n.org .Ly+4\n.byte 2\n", {7}},
};
/* clang-format on */

class RefusedObjects : public ::testing::TestWithParam<RefusedCase> {
  protected:
    void SetUp() override { QEL64_SKIP_WITHOUT_GNU_AS(); }
};

// The opposite of ExpectSameObjects: both assemblers must fail, and no objects are compared. Only
// the fact that GNU as refuses the source is checked; the line numbers are looked for in qelasm's
// messages.
TEST_P(RefusedObjects, AreErrorsOfBothAndNoObject) {
    const RefusedCase &s_case = GetParam();
    qel64test::TempDir s_dir;
    CaseFiles s_files(s_dir.path);
    const ObjectCase s_source{s_case.pstr_name, s_case.pstr_source};
    qel64test::WriteFile(s_files.str_source, SourceOf(s_source));
    // An EXPECT and not an ASSERT, so that qelasm's answer is still examined and reported when the
    // installed GNU as happens to accept the source.
    EXPECT_NE(AssembleWithGnuAs(s_source, s_files, s_files.str_gas), "");
    qel64test::RunResult s_run = AssembleWithQelasm(s_source, s_files);
    // Exactly 1 is asked for, not just any nonzero status, so that an ordinary refusal is told
    // apart from a run that ended in some other way.
    EXPECT_EQ(s_run.status, 1) << s_run.err;
    for (int i_line : s_case.v_lines)
        EXPECT_NE(s_run.err.find("case.s:" + std::to_string(i_line) + ":"), std::string::npos)
            << "no message for line " << i_line << " in:\n"
            << s_run.err;
    // The directory belongs to this test and nothing else here writes to that path, so a file
    // found there can only come from the failed run. A build tool would take such a leftover
    // object for a finished one.
    EXPECT_FALSE(qel64test::FileExists(s_files.str_qelasm));
}

std::string RefusedName(const ::testing::TestParamInfo<RefusedCase> &s_info) {
    return s_info.param.pstr_name;
}

INSTANTIATE_TEST_SUITE_P(Values, RefusedObjects, ::testing::ValuesIn(k_refused), RefusedName);

} // namespace
