/* fuzz_asmsource.cpp - arbitrary bytes as a whole source of the file
 * assembler: directives, macros, repeats, conditionals, sections, labels.
 *
 * The limits are small (64 KiB of output, 256 KiB of text made by macros,
 * repeats and includes), so that a .rept of 10^12 or a macro that calls
 * itself ends with an error in bounded time and memory. No input may crash,
 * trip a sanitizer, or break the contract: output exactly when there is no
 * error, never more than the output limit. The messages and the listing are
 * written (to /dev/null), so that their code runs too. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel64_intel64_asmfile.h"
#include "qel64_intel64_encoder.h"

static void Fail(const char *pstr_what, long i_value) {
    std::fprintf(stderr, "fuzz_asmsource: %s (%ld)\n", pstr_what, i_value);
    std::abort();
}

static Qel64_Intel64_Encoder *p_enc;
static FILE *fp_null;

static const uint64_t k_max_output = 1u << 16;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (Qel64_Intel64_Encoder_OpenDefault(&p_enc) != QEL64_ENC_OK)
        Fail("the built-in database does not open", 0);
    fp_null = std::fopen("/dev/null", "w");
    if (fp_null == nullptr)
        Fail("/dev/null does not open", 0);
    return 0;
}

/* Each input is assembled twice: a flat image, and an ELF object with the
 * debug information of -g (DWARF 5 for inputs of odd size). */
static void assemble(const uint8_t *pb_data, size_t i_size, bool b_object) {
    Qel64_Intel64_AsmOptions s_options = {};
    s_options.i_base = b_object ? 0 : 0x1000;
    s_options.u_max_output = k_max_output;
    s_options.u_max_expanded = 1u << 18;
    s_options.fp_print = fp_null;
    s_options.b_object = b_object ? 1 : 0;
    s_options.b_debug_source = b_object ? 1 : 0;
    s_options.i_dwarf_version = b_object && (i_size & 1) != 0 ? 5 : 0;
    uint8_t *pb_output = nullptr;
    size_t i_output = 0;
    long i_errors = Qel64_Intel64_AssembleWith(p_enc, reinterpret_cast<const char *>(pb_data), i_size, "fuzz.s",
                                               &s_options, fp_null, fp_null, &pb_output, &i_output);
    if (i_errors == -1)
        Fail("the file assembler ran out of memory", 0);
    if (i_errors < -2)
        Fail("an unknown result", i_errors);
    if ((i_errors == 0) != (pb_output != nullptr))
        Fail("output and error count disagree", i_errors);
    if (!b_object && i_output > k_max_output)
        Fail("output over its limit", static_cast<long>(i_output));
    if (b_object && pb_output != nullptr && (i_output < 64 || std::memcmp(pb_output, "\x7f" "ELF", 4) != 0))
        Fail("an object without its ELF header", static_cast<long>(i_output));
    std::free(pb_output);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb_data, size_t i_size) {
    assemble(pb_data, i_size, false);
    assemble(pb_data, i_size, true);
    return 0;
}
