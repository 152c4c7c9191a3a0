/* qel64_intel64_dbfile.cpp - the database file header. */
#include "qel64_intel64_dbfile.h"

#include <cstdio>
#include <cstring>

int Qel64_Intel64_FillDBFileHeader(Qel64_Intel64db_FileHeader *s_db64header, int i_csvlines) {
    std::memset(s_db64header, 0, sizeof(*s_db64header));
    /* Bounded copies of 16 bytes: the first text has 15 characters and so
     * keeps one zero byte; the second fills all 16 with no terminator. */
    std::memcpy(s_db64header->str_qel64file_header, QEL64_INTEL64DB_FILE_HEADER,
                sizeof(QEL64_INTEL64DB_FILE_HEADER) - 1);
    std::memcpy(s_db64header->str_intel64db_header, QEL64_INTEL64DB_DB_HEADER,
                sizeof(QEL64_INTEL64DB_DB_HEADER) - 1);
    s_db64header->b_qel64file_version = QEL64_INTEL64DB_FILE_VERSION;
    s_db64header->w_qel64file_id = QEL64_INTEL64DB_FILE_ID;
    s_db64header->w_intel64db_version = QEL64_INTEL64DB_DB_VERSION;
    s_db64header->w_lines = static_cast<Word>(static_cast<unsigned>(i_csvlines) & 0xFFFFu);
    return 0;
}

int Qel64_Intel64_WriteDBFileHeader(FILE *fp_dest, int i_csvlines) {
    Qel64_Intel64db_FileHeader s_db64header;
    Qel64_Intel64_FillDBFileHeader(&s_db64header, i_csvlines);
    std::fwrite(&s_db64header, 1, sizeof(s_db64header), fp_dest);
    return 0;
}
