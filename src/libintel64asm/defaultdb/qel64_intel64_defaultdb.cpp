/* qel64_intel64_defaultdb.cpp - the shipped table, compiled at build time by
 * qelasm_compiler from tables/intel64.csv and embedded as bytes. Kept apart
 * from the other library sources because the compiler itself is built from
 * those and cannot depend on its own output. */
#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

/* Generated from the compiled database (cmake/embed.cmake). */
extern const uint8_t qel64_intel64_default_db[];
extern const size_t qel64_intel64_default_db_size;
/* Generated from it by qelasm_embedtables. */
extern const Qel64EncBuiltIn qel64_intel64_default_tables;

const uint8_t *Qel64_Intel64_DefaultDatabase(size_t *pi_size) {
    *pi_size = qel64_intel64_default_db_size;
    return qel64_intel64_default_db;
}

int Qel64_Intel64_Encoder_OpenDefault(Qel64_Intel64_Encoder **pp_enc) {
    size_t i_size = 0;
    const uint8_t *pb_db = Qel64_Intel64_DefaultDatabase(&i_size);
    return Qel64_Intel64_Encoder_OpenBuiltIn(pp_enc, pb_db, i_size, &qel64_intel64_default_tables);
}
