/* qel64_lookup DATABASE MNEMONIC - prints the forms of one mnemonic, found
 * through the installed intel64asm reader. Exit 0 when found, 1 when the file
 * is unsound, 2 for a bad command line, 3 when the mnemonic is not in it.
 *
 * Plain C99 that is also C++: the project builds it both ways against the
 * installed package. */
#include <stdio.h>

#include <qel64/qel64_intel64_dbreader.h>

#define MAX_FORMS 64

static int fail(const char *pstr_file, int i_result) {
    fprintf(stderr, "%s: %s\n", pstr_file, Qel64_Intel64_DBReader_ResultText(i_result));
    return 1;
}

int main(int argc, char **argv) {
    Qel64_Intel64db_Reader s_db;
    int i_forms[MAX_FORMS];
    int i_count = 0;
    int i_pos;
    int i_result;

    if (argc != 3) {
        fprintf(stderr, "usage: qel64_lookup DATABASE MNEMONIC\n");
        return 2;
    }
    i_result = Qel64_Intel64_DBReader_OpenFile(&s_db, argv[1]);
    if (i_result != QEL64_DBREADER_OK)
        return fail(argv[1], i_result);
    /* Checks the whole file, then indexes its chain heads for fast lookups. */
    i_result = Qel64_Intel64_DBReader_BuildIndex(&s_db);
    if (i_result != QEL64_DBREADER_OK) {
        Qel64_Intel64_DBReader_Close(&s_db);
        return fail(argv[1], i_result);
    }
    i_result = Qel64_Intel64_DBReader_Lookup(&s_db, argv[2], i_forms, MAX_FORMS, &i_count);
    if (i_result == QEL64_DBREADER_OK) {
        printf("%s: %d forms\n", argv[2], i_count);
        for (i_pos = 0; i_pos < i_count && i_pos < MAX_FORMS; i_pos++) {
            Qel64_Intel64db_FileRecord s_rec;
            Qel64_Intel64_DBReader_GetRecord(&s_db, i_forms[i_pos], &s_rec);
            printf("  record %d priority %d opcode %02x\n", s_rec.i_num, s_rec.i_priority, s_rec.b_opcode[0]);
        }
    } else {
        printf("%s: %s\n", argv[2], Qel64_Intel64_DBReader_ResultText(i_result));
    }
    Qel64_Intel64_DBReader_Close(&s_db);
    return i_result == QEL64_DBREADER_OK ? 0 : 3;
}
