/* qel64_lookup DATABASE MNEMONIC - prints the forms of one mnemonic, found
 * through the installed intel64asm reader. Exit 0 when found, 1 when the file
 * is unsound, 3 when the mnemonic is not in it. */
#include <cstdio>

#include "qel64_intel64_dbreader.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel64_lookup DATABASE MNEMONIC\n");
        return 2;
    }
    Qel64_Intel64db_Reader s_db;
    int i_result = Qel64_Intel64_DBReader_OpenFile(&s_db, argv[1]);
    if (i_result != QEL64_DBREADER_OK) {
        std::fprintf(stderr, "%s: %s\n", argv[1], Qel64_Intel64_DBReader_ResultText(i_result));
        return 1;
    }
    /* Checks the whole file, then indexes its chain heads for fast lookups. */
    i_result = Qel64_Intel64_DBReader_BuildIndex(&s_db);
    if (i_result != QEL64_DBREADER_OK) {
        std::fprintf(stderr, "%s: %s\n", argv[1], Qel64_Intel64_DBReader_ResultText(i_result));
        Qel64_Intel64_DBReader_Close(&s_db);
        return 1;
    }
    int i_forms[64];
    int i_count = 0;
    i_result = Qel64_Intel64_DBReader_Lookup(&s_db, argv[2], i_forms, 64, &i_count);
    if (i_result == QEL64_DBREADER_OK) {
        std::printf("%s: %d forms\n", argv[2], i_count);
        for (int i_pos = 0; i_pos < i_count && i_pos < 64; i_pos++) {
            Qel64_Intel64db_FileRecord s_rec;
            Qel64_Intel64_DBReader_GetRecord(&s_db, i_forms[i_pos], &s_rec);
            std::printf("  record %d priority %d opcode %02x\n", s_rec.i_num, s_rec.i_priority,
                        s_rec.b_opcode[0]);
        }
    } else {
        std::printf("%s: %s\n", argv[2], Qel64_Intel64_DBReader_ResultText(i_result));
    }
    Qel64_Intel64_DBReader_Close(&s_db);
    return i_result == QEL64_DBREADER_OK ? 0 : 3;
}
