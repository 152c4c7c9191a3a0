/* asm_elf_format.h - the ELF64 structures the object writer writes, for
 * x86-64 relocatable objects (little-endian, ELFCLASS64), pinned by size
 * and offset as the System V ABI lays them out.
 *
 *   Elf64_Ehdr  64 bytes   e_ident[16] type machine version entry phoff
 *                          shoff flags ehsize phentsize phnum shentsize
 *                          shnum shstrndx
 *   Elf64_Shdr  64 bytes   name type flags addr offset size link info
 *                          addralign entsize
 *   Elf64_Sym   24 bytes   name info other shndx value size
 *   Elf64_Rela  24 bytes   offset info (symbol << 32 | type) addend */
#ifndef QEL64_ASM_ELF_FORMAT_H
#define QEL64_ASM_ELF_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace qelasm::elf {

#pragma pack(push, 1)
// Gives the byte-exact records and numeric codes for building an x86-64 ELF relocatable object.
// The records are packed, so on a little-endian host their bytes in memory are their bytes in the
// file, and the assertions after them stop the build if a checked field moves. They refer to one
// another by number: Ehdr locates the section header table, an Shdr locates its section's bytes, a
// Sym gives its section's index, and a Rela gives its symbol's index. The constants are values for
// those fields.
struct Ehdr {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    // Only 16 bits wide: from 0xff00 sections on, ELF wants 0 here and the real count in sh_size
    // of section header 0.
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};

struct Shdr {
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    // The meaning depends on sh_type: a symbol table gives its string table's index here, a
    // relocation section its symbol table's index.
    uint32_t sh_link;
    // Also depends on sh_type: a relocation section gives the section it patches, a symbol table
    // the index of its first non-local symbol, so local symbols must come first.
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};

struct Sym {
    uint32_t st_name;
    // A global function is 1 << 4 | 2 = 0x12.
    uint8_t st_info;  /* binding << 4 | type */
    uint8_t st_other; /* visibility */
    uint16_t st_shndx;
    // In a relocatable object this is an offset within the symbol's section, but for SHN_COMMON it
    // is the required alignment.
    uint64_t st_value;
    uint64_t st_size;
};

struct Rela {
    uint64_t r_offset;
    // Symbol 5 with R_X86_64_PLT32 gives 0x500000004; the symbol index must be widened to 64 bits
    // before the shift or it is lost.
    uint64_t r_info; /* symbol << 32 | type */
    // Signed, since PC-relative fields often need -4: the processor counts from the end of a
    // 4-byte field, the relocation from its start.
    int64_t r_addend;
};
#pragma pack(pop)

static_assert(sizeof(Ehdr) == 64, "Elf64_Ehdr");
// Offsets are checked as well because swapping two fields of equal width would leave the total
// size unchanged.
static_assert(offsetof(Ehdr, e_type) == 16 && offsetof(Ehdr, e_shoff) == 40 && offsetof(Ehdr, e_flags) == 48,
              "Elf64_Ehdr");
static_assert(offsetof(Ehdr, e_ehsize) == 52 && offsetof(Ehdr, e_shentsize) == 58 &&
                  offsetof(Ehdr, e_shstrndx) == 62,
              "Elf64_Ehdr");
static_assert(sizeof(Shdr) == 64, "Elf64_Shdr");
static_assert(offsetof(Shdr, sh_flags) == 8 && offsetof(Shdr, sh_offset) == 24 &&
                  offsetof(Shdr, sh_link) == 40 && offsetof(Shdr, sh_addralign) == 48 &&
                  offsetof(Shdr, sh_entsize) == 56,
              "Elf64_Shdr");
static_assert(sizeof(Sym) == 24, "Elf64_Sym");
static_assert(offsetof(Sym, st_info) == 4 && offsetof(Sym, st_shndx) == 6 && offsetof(Sym, st_value) == 8 &&
                  offsetof(Sym, st_size) == 16,
              "Elf64_Sym");
static_assert(sizeof(Rela) == 24, "Elf64_Rela");
static_assert(offsetof(Rela, r_info) == 8 && offsetof(Rela, r_addend) == 16, "Elf64_Rela");

constexpr uint16_t ET_REL = 1;
constexpr uint16_t EM_X86_64 = 62;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t EV_CURRENT = 1;
constexpr size_t EI_OSABI = 7;
constexpr uint8_t ELFOSABI_GNU = 3; /* an object with GNU symbol kinds (unique, ifunc) */

constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOTE = 7;
// Takes no bytes in the file, although sh_size still gives its size in memory.
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_GROUP = 17;

constexpr uint64_t SHF_WRITE = 0x1;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint64_t SHF_EXECINSTR = 0x4;
constexpr uint64_t SHF_MERGE = 0x10;
constexpr uint64_t SHF_STRINGS = 0x20;
constexpr uint64_t SHF_INFO_LINK = 0x40;
constexpr uint64_t SHF_LINK_ORDER = 0x80;
constexpr uint64_t SHF_GROUP = 0x200;
constexpr uint64_t SHF_TLS = 0x400;

// Goes in the first 32-bit word of a SHT_GROUP section, ahead of the member section indices.
constexpr uint32_t GRP_COMDAT = 1;

constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xfff1;
constexpr uint16_t SHN_COMMON = 0xfff2;

constexpr uint8_t STB_LOCAL = 0;
constexpr uint8_t STB_GLOBAL = 1;
constexpr uint8_t STB_WEAK = 2;
constexpr uint8_t STB_GNU_UNIQUE = 10;

constexpr uint8_t STT_NOTYPE = 0;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint8_t STT_SECTION = 3;
constexpr uint8_t STT_FILE = 4;
constexpr uint8_t STT_COMMON = 5;
constexpr uint8_t STT_TLS = 6;
constexpr uint8_t STT_GNU_IFUNC = 10;

constexpr uint8_t STV_DEFAULT = 0;
constexpr uint8_t STV_INTERNAL = 1;
constexpr uint8_t STV_HIDDEN = 2;
constexpr uint8_t STV_PROTECTED = 3;

/* x86-64 relocation types (System V ABI, AMD64 supplement). */
constexpr uint32_t R_X86_64_NONE = 0;
constexpr uint32_t R_X86_64_64 = 1;
constexpr uint32_t R_X86_64_PC32 = 2;
constexpr uint32_t R_X86_64_GOT32 = 3;
constexpr uint32_t R_X86_64_PLT32 = 4;
constexpr uint32_t R_X86_64_GOTPCREL = 9;
constexpr uint32_t R_X86_64_32 = 10;
// Checked by sign extension where R_X86_64_32 is checked by zero extension: 0x80000000 fits only
// the latter, 0xffffffff80000000 only this one.
constexpr uint32_t R_X86_64_32S = 11;
constexpr uint32_t R_X86_64_16 = 12;
constexpr uint32_t R_X86_64_PC16 = 13;
constexpr uint32_t R_X86_64_8 = 14;
constexpr uint32_t R_X86_64_PC8 = 15;
constexpr uint32_t R_X86_64_TLSGD = 19;
constexpr uint32_t R_X86_64_TLSLD = 20;
constexpr uint32_t R_X86_64_DTPOFF32 = 21;
constexpr uint32_t R_X86_64_GOTTPOFF = 22;
constexpr uint32_t R_X86_64_TPOFF32 = 23;
constexpr uint32_t R_X86_64_PC64 = 24;
constexpr uint32_t R_X86_64_GOTOFF64 = 25;
constexpr uint32_t R_X86_64_GOTPC32 = 26;
constexpr uint32_t R_X86_64_DTPOFF64 = 17;
constexpr uint32_t R_X86_64_TPOFF64 = 18;
constexpr uint32_t R_X86_64_GOTPCRELX = 41;
constexpr uint32_t R_X86_64_REX_GOTPCRELX = 42;
constexpr uint32_t R_X86_64_GOT64 = 27;
constexpr uint32_t R_X86_64_GOTPC64 = 29;
constexpr uint32_t R_X86_64_GOTPLT64 = 30;
constexpr uint32_t R_X86_64_PLTOFF64 = 31;

} // namespace qelasm::elf

#endif
