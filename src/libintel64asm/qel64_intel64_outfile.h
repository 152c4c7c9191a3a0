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

#include <limits.h>

#include <csignal>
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

/* An output file being written. Open gives the stream; the caller writes
 * it, then Close checks that every byte reached the file, and Keep renames
 * the temporary file over the path. Drop, at any point before Keep, closes
 * the stream and removes the temporary file, leaving the path as it was.
 * So two outputs can both be written and closed before either replaces its
 * path. At most QEL64_OUTFILE_OPEN_MAX are open at a time. */
#define QEL64_OUTFILE_OPEN_MAX 2
struct Qel64_OutFile {
    FILE *fp;                  /* the stream to write, unbuffered: each write reports its own failure */
    int i_temp;                /* which temporary file is this output's, -1 when written directly */
    char str_target[PATH_MAX]; /* the file a temporary file replaces */
};

/* Opens pstr_path for writing. The temporary file is named after the
 * path's folder, pstr_temp_tag (".qel64db.") and six random characters.
 * Returns QEL64_OUTFILE_OK, QEL64_OUTFILE_ERR_CREATE or
 * QEL64_OUTFILE_ERR_NO_READER, with *pi_errno saying why (0 for
 * QEL64_OUTFILE_ERR_NO_READER); on failure nothing is left open. */
Qel64_OutFileResult Qel64_Intel64_OutFile_Open(Qel64_OutFile *p_out, const char *pstr_path,
                                               const char *pstr_temp_tag, int *pi_errno);

/* Flushes and closes the stream: QEL64_OUTFILE_OK or QEL64_OUTFILE_ERR_CLOSE.
 * A temporary file stays until Keep or Drop. */
Qel64_OutFileResult Qel64_Intel64_OutFile_Close(Qel64_OutFile *p_out, int *pi_errno);

/* Renames the closed temporary file over the path (nothing to do for an
 * output written directly): QEL64_OUTFILE_OK or QEL64_OUTFILE_ERR_REPLACE,
 * after which the temporary file is gone. */
Qel64_OutFileResult Qel64_Intel64_OutFile_Keep(Qel64_OutFile *p_out, int *pi_errno);

/* Closes the stream if it is open and removes the temporary file. */
void Qel64_Intel64_OutFile_Drop(Qel64_OutFile *p_out);

/* Writes the whole output to an unbuffered stream; 0, or -1 with errno
 * telling why. */
typedef int (*Qel64_OutFileWriter)(FILE *fp_dest, void *p_context);

/* Open, the writer, Close and Keep in one: returns QEL64_OUTFILE_OK or the
 * failed step, with *pi_errno saying why. */
Qel64_OutFileResult Qel64_Intel64_WriteOutputFile(const char *pstr_path, const char *pstr_temp_tag,
                                                  Qel64_OutFileWriter pfn_write, void *p_context,
                                                  int *pi_errno);

/* Whether Open writes pstr_path through a temporary file that replaces it
 * (a regular file, or a path that names nothing yet), so that nothing of
 * the output shows at the path before Keep. */
bool Qel64_Intel64_OutFile_IsReplaced(const char *pstr_path);

/* Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and stores its
 * signal mask before in *p_old. A program that runs another thread while a
 * temporary file is open starts it with these signals blocked (a thread
 * inherits its creator's mask) and then restores *p_old, so that they reach
 * only the thread that holds the temporary files' names, which blocks them
 * while a name changes hands. */
void Qel64_Intel64_OutFile_BlockFatalSignals(sigset_t *p_old);

/* Whether two output paths name one file through any names or links: the
 * same existing file, or the same name in the same folder once links are
 * followed for a file yet to be made. Devices are not counted: two outputs
 * may both be /dev/null. "-" stands for standard output. */
bool Qel64_Intel64_SameOutputFile(const char *pstr_a, const char *pstr_b);

#endif
