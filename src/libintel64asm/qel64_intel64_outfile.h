/* qel64_intel64_outfile.h - writing a tool's output file so that a failed
 * run leaves the path as it was.
 *
 * A regular file (or a path that does not exist yet) is written to a
 * temporary file beside it, which is renamed over it only once every byte is
 * written and the file is closed; the new file keeps the old one's owner,
 * group and mode where the process may set them, and a symbolic link keeps
 * pointing at the file it names, which is the one replaced. SIGINT, SIGTERM
 * and SIGHUP remove the temporary file before they end the process. A path
 * that names something else (a device such as /dev/null, a FIFO, a pipe
 * named /dev/stdout or /dev/fd/N) cannot be replaced and is written
 * directly; a FIFO that no process reads is refused at once.
 *
 * Private to the project: the compiler and qelasm write through it. */
#ifndef QEL64_INTEL64_OUTFILE_H
#define QEL64_INTEL64_OUTFILE_H

#include <cstdio>

/* The step that failed. */
enum Qel64_OutFileResult {
    QEL64_OUTFILE_OK = 0,
    QEL64_OUTFILE_ERR_CREATE,    /* the file or its temporary cannot be created */
    QEL64_OUTFILE_ERR_NO_READER, /* a FIFO that no process reads */
    QEL64_OUTFILE_ERR_WRITE,     /* the writer failed */
    QEL64_OUTFILE_ERR_CLOSE,     /* flushing or closing failed */
    QEL64_OUTFILE_ERR_REPLACE,   /* the rename over the path failed */
};

/* Writes the whole output to an unbuffered stream; 0, or -1 with errno
 * telling why. */
typedef int (*Qel64_OutFileWriter)(FILE *fp_dest, void *p_context);

/* Writes pstr_path through pfn_write. The temporary file is named after the
 * path's folder, pstr_temp_tag (".qel64db.") and six random characters.
 * Returns QEL64_OUTFILE_OK or the failed step, with *pi_errno saying why
 * (0 for QEL64_OUTFILE_ERR_NO_READER). */
Qel64_OutFileResult Qel64_Intel64_WriteOutputFile(const char *pstr_path, const char *pstr_temp_tag,
                                                  Qel64_OutFileWriter pfn_write, void *p_context,
                                                  int *pi_errno);

#endif
