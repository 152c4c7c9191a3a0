#!/usr/bin/env python3
"""Compares ELF64 relocatable objects as a linker sees them.

    compare-objects.py REFERENCE.o OBJECT.o [REFERENCE.o OBJECT.o ...]

For each pair: the header's type, machine and flags; every section but the
symbol, string and relocation tables (matched by name and, for names that
occur more than once, such as COMDAT groups' sections, by their order) with
its type, flags, alignment, entry size, size and bytes (a group's bytes as
its flag word and its members' names; an SHF_LINK_ORDER section's linked
section); every relocation as (section, offset,
type, target, addend), a local symbol's target written as its section and
offset; every global, weak or undefined symbol's binding, type, visibility,
section, value and size. Local symbols' names, the order of the tables and
the files' offsets are not compared: a linker does not see them.

Prints one line per difference and exits with 1 if any pair differs, with 2
if a file cannot be read or is not an ELF64 relocatable object.
"""
import struct
import sys

SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS, SHT_GROUP = 2, 3, 4, 8, 17
SHN_NAMES = {0: "UND", 0xFFF1: "ABS", 0xFFF2: "COM"}
STB_LOCAL = 0
SHF_LINK_ORDER = 0x80


class ObjectError(Exception):
    pass


def c_string(b_table, i_offset):
    i_end = b_table.find(b"\0", i_offset)
    return b_table[i_offset:i_end if i_end >= 0 else len(b_table)].decode("latin-1")


class Elf:
    def __init__(self, str_path):
        try:
            with open(str_path, "rb") as f:
                self.b = f.read()
        except OSError as e:
            raise ObjectError(f"{str_path}: {e.strerror}")
        b = self.b
        if len(b) < 64 or b[:4] != b"\x7fELF" or b[4] != 2 or b[5] != 1:
            raise ObjectError(f"{str_path}: not a little-endian ELF64 file")
        self.e_type, self.e_machine = struct.unpack_from("<HH", b, 16)
        self.e_flags = struct.unpack_from("<I", b, 48)[0]
        e_shoff = struct.unpack_from("<Q", b, 40)[0]
        e_shentsize, e_shnum, e_shstrndx = struct.unpack_from("<HHH", b, 58)
        if self.e_type != 1 or e_shentsize != 64 or e_shoff + e_shnum * 64 > len(b):
            raise ObjectError(f"{str_path}: not an ELF64 relocatable object with a valid section table")
        self.sections = []
        for i in range(e_shnum):
            fields = struct.unpack_from("<IIQQQQIIQQ", b, e_shoff + i * 64)
            self.sections.append(dict(zip(
                ("name", "type", "flags", "addr", "offset", "size", "link", "info", "align", "entsize"), fields)))
        shstr = self.data(e_shstrndx)
        for s in self.sections:
            s["str_name"] = c_string(shstr, s["name"])
        # A key per section: its name, and its rank among sections of that name.
        seen = {}
        for s in self.sections:
            n = seen.get(s["str_name"], 0)
            seen[s["str_name"]] = n + 1
            s["key"] = s["str_name"] if n == 0 else f"{s['str_name']}#{n}"
        self.symbols = []
        for s in self.sections:
            if s["type"] == SHT_SYMTAB:
                strtab = self.data(s["link"])
                b_sym = self.data(self.sections.index(s))
                for i in range(len(b_sym) // 24):
                    st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", b_sym, i * 24)
                    self.symbols.append(dict(name=c_string(strtab, st_name), bind=st_info >> 4, type=st_info & 15,
                                             vis=st_other & 3, shndx=st_shndx, value=st_value, size=st_size))
                break

    def data(self, i_index):
        s = self.sections[i_index]
        if s["type"] == SHT_NOBITS:
            return b""
        return self.b[s["offset"]:s["offset"] + s["size"]]

    def section_name(self, i_shndx):
        if i_shndx in SHN_NAMES:
            return SHN_NAMES[i_shndx]
        return self.sections[i_shndx]["key"] if i_shndx < len(self.sections) else f"#{i_shndx}"

    def compared_sections(self):
        out = {}
        for i, s in enumerate(self.sections):
            if i == 0 or s["type"] in (SHT_SYMTAB, SHT_STRTAB, SHT_RELA):
                continue
            content = self.data(i)
            if s["type"] == SHT_GROUP:
                words = struct.unpack_from(f"<{len(content) // 4}I", content)
                signature = self.symbols[s["info"]]["name"] if s["info"] < len(self.symbols) else "?"
                content = (signature, words[0], tuple(self.section_name(w) for w in words[1:]))
            # SHF_LINK_ORDER: the section it is placed beside.
            link = self.section_name(s["link"]) if s["flags"] & SHF_LINK_ORDER else ""
            out[s["key"]] = dict(type=s["type"], flags=s["flags"], align=s["align"], entsize=s["entsize"],
                                 size=s["size"], link=link, content=content)
        return out

    def relocations(self):
        out = []
        for i, s in enumerate(self.sections):
            if s["type"] != SHT_RELA:
                continue
            target = self.sections[s["info"]]["key"] if s["info"] < len(self.sections) else "?"
            b_rela = self.data(i)
            for j in range(len(b_rela) // 24):
                r_offset, r_info, r_addend = struct.unpack_from("<QQq", b_rela, j * 24)
                i_sym, i_type = r_info >> 32, r_info & 0xFFFFFFFF
                if i_sym >= len(self.symbols):
                    out.append((target, r_offset, i_type, f"symbol #{i_sym}", r_addend))
                    continue
                sym = self.symbols[i_sym]
                if i_sym == 0:
                    out.append((target, r_offset, i_type, "(none)", r_addend))
                elif sym["bind"] == STB_LOCAL:
                    out.append((target, r_offset, i_type, self.section_name(sym["shndx"]), sym["value"] + r_addend))
                else:
                    out.append((target, r_offset, i_type, sym["name"], r_addend))
        return sorted(out)

    def global_symbols(self):
        return {s["name"]: (s["bind"], s["type"], s["vis"], self.section_name(s["shndx"]), s["value"], s["size"])
                for s in self.symbols[1:] if s["bind"] != STB_LOCAL}


def compare(str_ref, str_obj):
    a, b = Elf(str_ref), Elf(str_obj)
    diffs = []
    if (a.e_machine, a.e_flags) != (b.e_machine, b.e_flags):
        diffs.append(f"header: machine/flags {a.e_machine}/{a.e_flags:#x} against {b.e_machine}/{b.e_flags:#x}")
    sa, sb = a.compared_sections(), b.compared_sections()
    for key in sorted(set(sa) | set(sb)):
        if key not in sb:
            diffs.append(f"section {key}: missing")
        elif key not in sa:
            diffs.append(f"section {key}: not in the reference")
        else:
            for field in ("type", "flags", "align", "entsize", "size"):
                if sa[key][field] != sb[key][field]:
                    diffs.append(f"section {key}: {field} {sa[key][field]:#x} against {sb[key][field]:#x}")
            if sa[key]["link"] != sb[key]["link"]:
                diffs.append(f"section {key}: linked to {sa[key]['link'] or '(none)'} against {sb[key]['link'] or '(none)'}")
            ca, cb = sa[key]["content"], sb[key]["content"]
            if ca != cb:
                if isinstance(ca, bytes) and isinstance(cb, bytes):
                    i_at = next((i for i in range(min(len(ca), len(cb))) if ca[i] != cb[i]), min(len(ca), len(cb)))
                    diffs.append(f"section {key}: bytes differ from offset {i_at:#x} "
                                 f"({ca[i_at:i_at + 8].hex()} against {cb[i_at:i_at + 8].hex()})")
                else:
                    diffs.append(f"section {key}: group {ca} against {cb}")
    ra, rb = set(a.relocations()), set(b.relocations())
    for r in sorted(ra - rb):
        diffs.append(f"relocation only in the reference: {r[0]}+{r[1]:#x} type {r[2]} {r[3]}{r[4]:+d}")
    for r in sorted(rb - ra):
        diffs.append(f"relocation only in the object:    {r[0]}+{r[1]:#x} type {r[2]} {r[3]}{r[4]:+d}")
    ga, gb = a.global_symbols(), b.global_symbols()
    fields = "(binding, type, visibility, section, value, size)"
    for name in sorted(set(ga) | set(gb)):
        if ga.get(name) != gb.get(name):
            diffs.append(f"symbol {name} {fields}: {ga.get(name, 'missing')} against {gb.get(name, 'missing')}")
    return diffs


def main(argv):
    if len(argv) < 3 or len(argv) % 2 == 0:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    i_status = 0
    for str_ref, str_obj in zip(argv[1::2], argv[2::2]):
        try:
            diffs = compare(str_ref, str_obj)
        except ObjectError as e:
            sys.stderr.write(f"compare-objects: {e}\n")
            return 2
        if diffs:
            i_status = 1
            print(f"DIFFERENT {str_ref} {str_obj}: {len(diffs)} differences")
            for line in diffs[:40]:
                print("  " + line)
            if len(diffs) > 40:
                print(f"  ... and {len(diffs) - 40} more")
    return i_status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
