/* qel64_export.h - marks the functions of the library's public interface.
 *
 * Every function a user of the installed library may call is declared with
 * QEL64_API. The shared library is built with hidden visibility, so only
 * these functions are exported; in the static library the mark changes
 * nothing. QEL64_EXTERN_C_BEGIN/END give the public headers C linkage, so
 * that C and C++ callers link against the same symbols. */
#ifndef QEL64_EXPORT_H
#define QEL64_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define QEL64_API __attribute__((visibility("default")))
#else
#define QEL64_API
#endif

#ifdef __cplusplus
#define QEL64_EXTERN_C_BEGIN extern "C" {
#define QEL64_EXTERN_C_END }
#else
#define QEL64_EXTERN_C_BEGIN
#define QEL64_EXTERN_C_END
#endif

#endif
