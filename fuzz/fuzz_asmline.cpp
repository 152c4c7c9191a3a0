/* fuzz_asmline.cpp - arbitrary bytes as one line of the text entry point,
 * and as a whole source of the file assembler.
 *
 * No input may crash or trip a sanitizer; every accepted line encodes to 1
 * to 15 bytes, every refused one has a known code, a text and a column
 * inside the line (or just past its end). The line scanner of EncodeLine
 * and the parser alone (EncodeLineParsed) agree on every line: result,
 * bytes, and an error's code, column, operand and text. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel64_intel64_asmfile.h"
#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

static void Fail(const char *pstr_what, int i_value) {
    std::fprintf(stderr, "fuzz_asmline: %s (%d)\n", pstr_what, i_value);
    std::abort();
}

static Qel64_Intel64_Encoder *p_enc;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (Qel64_Intel64_Encoder_OpenDefault(&p_enc) != QEL64_ENC_OK)
        Fail("the built-in database does not open", 0);
    return 0;
}

static void CheckLine(const char *pstr_line, size_t i_size) {
    uint8_t b_bytes[QEL64_ENC_MAX_BYTES + 1];
    b_bytes[QEL64_ENC_MAX_BYTES] = 0xa5;
    int i_length = -1;
    Qel64_Intel64_EncodeError s_error;
    std::memset(&s_error, 0, sizeof s_error);
    int i_result =
        Qel64_Intel64_Encoder_EncodeLine(p_enc, pstr_line, i_size, 0x1000, b_bytes, &i_length, &s_error);
    if (b_bytes[QEL64_ENC_MAX_BYTES] != 0xa5)
        Fail("more than 15 bytes written", i_length);
    uint8_t b_parsed[QEL64_ENC_MAX_BYTES];
    int i_parsed_length = -1;
    Qel64_Intel64_EncodeError s_parsed;
    std::memset(&s_parsed, 0, sizeof s_parsed);
    int i_parsed = Qel64_Intel64_Encoder_EncodeLineParsed(p_enc, pstr_line, i_size, 0x1000, b_parsed,
                                                          &i_parsed_length, &s_parsed);
    if (i_parsed != i_result || i_parsed_length != i_length ||
        (i_result == QEL64_ENC_OK && std::memcmp(b_parsed, b_bytes, static_cast<size_t>(i_length)) != 0) ||
        (i_result != QEL64_ENC_OK && std::memcmp(&s_parsed, &s_error, sizeof s_error) != 0))
        Fail("the line scanner and the parser disagree", i_result);
    if (i_result == QEL64_ENC_OK) {
        if (i_length < 1 || i_length > QEL64_ENC_MAX_BYTES)
            Fail("an accepted line encodes to a wrong length", i_length);
        return;
    }
    if (i_result != s_error.i_code || i_result > QEL64_ENC_ERR_LAST || i_length != 0)
        Fail("an error with a wrong code or a length", i_result);
    if (s_error.str_text[0] == '\0' ||
        std::memchr(s_error.str_text, '\0', sizeof s_error.str_text) == nullptr)
        Fail("an error without its text", i_result);
    if (s_error.i_column < 1 || static_cast<size_t>(s_error.i_column) > i_size + 1)
        Fail("an error column outside the line", s_error.i_column);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb_data, size_t i_size) {
    const char *pstr_text = reinterpret_cast<const char *>(pb_data);
    CheckLine(pstr_text, i_size);
    uint8_t *pb_output = nullptr;
    size_t i_output = 0;
    long i_errors = Qel64_Intel64_AssembleText(p_enc, pstr_text, i_size, "fuzz.s", nullptr, nullptr,
                                               &pb_output, &i_output);
    if (i_errors < 0)
        Fail("the file assembler ran out of memory", 0);
    if ((i_errors == 0) != (pb_output != nullptr))
        Fail("output and error count disagree", static_cast<int>(i_errors));
    std::free(pb_output);
    return 0;
}
