/* qel64_intel64_dbcommon.cpp - the mnemonic hash shared by the compiler and
 * the database readers, and the values a form's instruction bytes can take. */
#include "qel64_intel64_dbcommon.h"

#include <cstdint>

#include "qel64_intel64_dbfile.h"
#include "qel64_intel64_nameindex.h"

// The terms are simply added, so the order of the bytes does not count: "and" and "dan" get the
// same hash, and equal hashes do not prove equal mnemonics.
int Qel64_Intel64_DBCommon_CalcHashValue(const char *pstr_value) {
    std::uint32_t u_sum = 0;
    // The bound is tested before the byte is read, so a full 20-byte name is never read at index
    // 20.
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && pstr_value[i_pos] != '\0'; i_pos++)
        u_sum += Qel64_Intel64_DBCommon_HashTerm(static_cast<unsigned char>(pstr_value[i_pos]));
    return Qel64_Intel64_DBCommon_HashOfSum(u_sum);
}

/* The legacy prefixes of x86-64: lock, repne, rep, the six segment
 * overrides, operand size and address size. */
static const unsigned char b_prefixes[] = {0xf0, 0xf2, 0xf3, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65, 0x66, 0x67};

// The value stays a long long, so 0x1f0 is refused instead of being cut down to the valid f0.
static bool is_prefix(long long i_value) {
    if (i_value == 0)
        return true;
    for (unsigned char b_prefix : b_prefixes)
        if (i_value == b_prefix)
            return true;
    return false;
}

static bool is_rex(long long i_value) {
    return i_value == 0 || (i_value >= 0x40 && i_value <= 0x4f);
}

static bool is_opcode_count(long long i_value) {
    return i_value >= 1 && i_value <= 3;
}

struct FormField {
    bool (*p_valid)(long long);
    const char *pstr_problem;
};

// Entries stand in the order of the QEL64_FORM_FIELD_ constants, which index this table and
// i_values below; a new field needs its place in all three.
static const FormField s_form_fields[QEL64_FORM_FIELDS] = {
    {is_prefix, "is no x86 prefix byte (0 for none, or f0 f2 f3 2e 36 3e 26 64 65 66 67)"},
    {is_rex, "is no REX byte (0 for none, or 40 to 4f)"},
    {is_opcode_count, "is no count of opcode bytes (1 to 3)"},
};

// An i_field out of range also gives nullptr, so that result alone does not prove the field
// exists.
const char *Qel64_Intel64_DBCommon_FormFieldProblem(int i_field, long long i_value) {
    if (i_field < 0 || i_field >= QEL64_FORM_FIELDS)
        return nullptr;
    return s_form_fields[i_field].p_valid(i_value) ? nullptr : s_form_fields[i_field].pstr_problem;
}

int Qel64_Intel64_DBCommon_FormProblemField(const Qel64_Intel64db_FileRecord *p_rec) {
    const long long i_values[QEL64_FORM_FIELDS] = {p_rec->b_prefix, p_rec->b_rex, p_rec->i_opcodes};
    // The lowest field wins: prefix 0x12 with an opcode count of 9 returns 0, not 2.
    for (int i_field = 0; i_field < QEL64_FORM_FIELDS; i_field++)
        if (!s_form_fields[i_field].p_valid(i_values[i_field]))
            return i_field;
    return -1;
}
