/* qel64_types.h - the integer types of the QelOrbit64 instruction database.
 *
 * Byte and Word are the field types of every on-disk structure; their widths
 * are part of the file format. The public headers are plain C (C99 and C++
 * alike), so the format facts they pin use QEL64_STATIC_ASSERT, which is
 * static_assert in C++, _Static_assert in C11 and an array whose size turns
 * negative when the fact is false in C99. */
#ifndef QEL64_TYPES_H
#define QEL64_TYPES_H

#include <stdint.h>

#if defined(__cplusplus)
#define QEL64_STATIC_ASSERT(b_fact, str_why) static_assert(b_fact, str_why)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QEL64_STATIC_ASSERT(b_fact, str_why) _Static_assert(b_fact, str_why)
#else
/* C99 forbids a typedef twice, so each array needs its own name: numbered by
 * __COUNTER__ where the compiler has it, since the public headers included
 * together may hold facts on equal line numbers. */
#define QEL64_STATIC_ASSERT_NAME2(i_line) qel64_static_assert_##i_line
#define QEL64_STATIC_ASSERT_NAME(i_line) QEL64_STATIC_ASSERT_NAME2(i_line)
#ifdef __COUNTER__
#define QEL64_STATIC_ASSERT_ID __COUNTER__
#else
#define QEL64_STATIC_ASSERT_ID __LINE__
#endif
#define QEL64_STATIC_ASSERT(b_fact, str_why)                                                                 \
    typedef char QEL64_STATIC_ASSERT_NAME(QEL64_STATIC_ASSERT_ID)[(b_fact) ? 1 : -1]
#endif

typedef uint8_t Byte;
typedef uint16_t Word;

QEL64_STATIC_ASSERT(sizeof(Byte) == 1, "Byte is one byte on disk");
QEL64_STATIC_ASSERT(sizeof(Word) == 2, "Word is two bytes on disk");

#endif
