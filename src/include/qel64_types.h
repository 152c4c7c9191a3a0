/* qel64_types.h - the integer types of the QelOrbit64 instruction database.
 *
 * Byte and Word are the field types of every on-disk structure; their widths
 * are part of the file format. */
#ifndef QEL64_TYPES_H
#define QEL64_TYPES_H

#include <cstdint>

typedef std::uint8_t Byte;
typedef std::uint16_t Word;

static_assert(sizeof(Byte) == 1, "Byte is one byte on disk");
static_assert(sizeof(Word) == 2, "Word is two bytes on disk");

#endif
