/* qel64_encode [-d DATABASE] LINE... - encodes each line of Intel syntax
 * through the installed intel64asm encoder and prints its bytes in hex, one
 * line per instruction. Without -d the shipped table built into the library
 * is used. Before the lines, `push r12` is encoded once through the
 * structured entry and printed the same way. Exit 0 when every line
 * encodes, 1 when the database cannot be opened or a line fails (its column
 * and message on standard error), 2 for a bad command line.
 *
 * Plain C99 that is also C++: the project builds it both ways against the
 * installed package. */
#include <stdio.h>
#include <string.h>

#include <qel64/qel64_intel64_encoder.h>

static void print_bytes(const char *pstr_what, const uint8_t *pb_out, int i_length) {
    int i_pos;
    printf("%s:", pstr_what);
    for (i_pos = 0; i_pos < i_length; i_pos++)
        printf(" %02x", pb_out[i_pos]);
    printf("\n");
}

int main(int argc, char **argv) {
    Qel64_Intel64_Encoder *p_enc = NULL;
    Qel64_Intel64_EncodeError s_error;
    Qel64_Intel64_Operand s_push;
    uint8_t b_out[QEL64_ENC_MAX_BYTES];
    int i_length = 0;
    int i_mnemonic = 0;
    int i_arg = 1;
    int i_status = 0;
    int i_result;

    if (argc >= 3 && strcmp(argv[1], "-d") == 0) {
        i_result = Qel64_Intel64_Encoder_OpenFile(&p_enc, argv[2]);
        i_arg = 3;
    } else {
        i_result = Qel64_Intel64_Encoder_OpenDefault(&p_enc);
    }
    if (i_arg >= argc) {
        fprintf(stderr, "usage: qel64_encode [-d DATABASE] LINE...\n");
        Qel64_Intel64_Encoder_Close(p_enc);
        return 2;
    }
    if (i_result != QEL64_ENC_OK) {
        fprintf(stderr, "qel64_encode: %s\n", Qel64_Intel64_Encoder_ResultText(i_result));
        return 1;
    }

    /* The structured entry: one register operand, r12 as a 64-bit register. */
    memset(&s_push, 0, sizeof s_push);
    s_push.b_kind = QEL64_OPERAND_REG;
    s_push.w_reg = QEL64_REG(QEL64_RC_GPR64, 12);
    i_result = Qel64_Intel64_Encoder_FindMnemonic(p_enc, "push", &i_mnemonic);
    if (i_result == QEL64_ENC_OK)
        i_result =
            Qel64_Intel64_Encoder_Encode(p_enc, i_mnemonic, 0, &s_push, 1, 0, 0, b_out, &i_length, &s_error);
    if (i_result == QEL64_ENC_OK) {
        print_bytes("structured push r12", b_out, i_length);
    } else {
        fprintf(stderr, "push r12: %s\n", Qel64_Intel64_Encoder_ResultText(i_result));
        i_status = 1;
    }

    for (; i_arg < argc; i_arg++) {
        i_result = Qel64_Intel64_Encoder_EncodeLine(p_enc, argv[i_arg], strlen(argv[i_arg]), 0, b_out,
                                                    &i_length, &s_error);
        if (i_result == QEL64_ENC_OK) {
            print_bytes(argv[i_arg], b_out, i_length);
        } else {
            fprintf(stderr, "%s: column %d: %s\n", argv[i_arg], s_error.i_column, s_error.str_text);
            i_status = 1;
        }
    }
    Qel64_Intel64_Encoder_Close(p_enc);
    return i_status;
}
