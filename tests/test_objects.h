/* test_objects.h - relocatable ELF64 objects as a linker sees them, and the
 * one comparison of two objects (GNU as's and qelasm's) that the object
 * tests share.
 *
 * An object is read into entries, each a key and a text:
 *   "header"            class, data, OS/ABI, type, machine, flags
 *   "section NAME"      type, flags, alignment, entry size, size, the linked
 *                       section of SHF_LINK_ORDER; NAME carries " [SIG]" for a
 *                       member of group SIG; a group's entry lists its members
 *   "reloc NAME+OFF"    type and target (see below), for each relocation
 *   "symbol NAME"       binding, type, visibility, section, value and size of
 *                       each symbol that is not local
 * and the bytes of each section that has them (not SHT_NOBITS), compared
 * apart so that a difference shows its offset.
 *
 * A relocation's target is NAME+ADDEND for a global, weak or undefined
 * symbol. A local symbol and a section symbol are the same thing to a
 * linker, a place in a section, so both read "SECTION+OFFSET" with OFFSET
 * the symbol's value plus the addend; in an SHF_MERGE section the linker
 * finds the symbol's place first and adds the addend to where it lands
 * after merging, so there the two halves stay apart: "SECTION:[VALUE]+ADDEND".
 *
 * Not compared: the order of sections and symbols, local symbols that no
 * relocation names, the string and symbol tables themselves (only what they
 * name), .comment's bytes beyond its strings. Checked as part of reading:
 * every offset and index inside the file, the symbol table's locals before
 * its first non-local (sh_info). */
#ifndef QEL64_TEST_OBJECTS_H
#define QEL64_TEST_OBJECTS_H

#include <map>
#include <string>

namespace qel64obj {

struct ObjectView {
    bool b_ok = false;
    std::string str_error;                         /* why the file is no valid object */
    std::map<std::string, std::string> v_entries;  /* key -> text */
    std::map<std::string, std::string> v_contents; /* section key -> its bytes */
};

/* Reads an object's bytes; b_ok false (and str_error) when they are no
 * well-formed ELF64 relocatable object. */
ObjectView ReadObject(const std::string &str_bytes);

/* "" when the objects at the two paths are the same to a linker, else every
 * difference, one a line, the reference's side first. */
std::string CompareObjects(const std::string &str_reference_path, const std::string &str_other_path,
                           const char *pstr_reference = "as", const char *pstr_other = "qelasm");

/* The same over two views already read. */
std::string CompareViews(const ObjectView &s_reference, const ObjectView &s_other, const char *pstr_reference,
                         const char *pstr_other);

} // namespace qel64obj

#endif
