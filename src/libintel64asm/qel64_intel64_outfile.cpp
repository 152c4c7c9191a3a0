/* qel64_intel64_outfile.cpp - an output file written whole or not at all
 * (see qel64_intel64_outfile.h). */
#include "qel64_intel64_outfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

/* The kernel follows at most this many symbolic links in one lookup. */
static constexpr int k_max_symlinks = 40;

/* Where the output goes: the path with every symbolic link in its last
 * component followed, as opening the path for writing would follow them.
 * str_target holds at least PATH_MAX bytes. */
static int resolve_output(const char *pstr_path, char *str_target) {
    std::snprintf(str_target, PATH_MAX, "%s", pstr_path);
    for (int i_hop = 0;; i_hop++) {
        struct stat s_stat;
        if (lstat(str_target, &s_stat) != 0 || !S_ISLNK(s_stat.st_mode))
            return 0;
        if (i_hop == k_max_symlinks) {
            errno = ELOOP;
            return -1;
        }
        char str_link[PATH_MAX];
        ssize_t i_len = readlink(str_target, str_link, sizeof(str_link) - 1);
        if (i_len < 0)
            return -1;
        str_link[i_len] = '\0';
        const char *pstr_slash = std::strrchr(str_target, '/');
        if (str_link[0] == '/' || pstr_slash == nullptr) {
            std::snprintf(str_target, PATH_MAX, "%s", str_link);
        } else {
            char str_joined[PATH_MAX];
            int i_dir = static_cast<int>(pstr_slash - str_target) + 1;
            if (std::snprintf(str_joined, sizeof str_joined, "%.*s%s", i_dir, str_target, str_link) >=
                PATH_MAX) {
                errno = ENAMETOOLONG;
                return -1;
            }
            std::memcpy(str_target, str_joined, sizeof str_joined);
        }
    }
}

static Qel64_OutFileResult fail(Qel64_OutFileResult e_result, int i_errno, int *pi_errno) {
    *pi_errno = i_errno;
    return e_result;
}

/* Writes through the writer into an open stream and closes it; the close is
 * checked too, since a buffered stream may report a full disk only there. */
static Qel64_OutFileResult write_and_close(FILE *fp_dest, Qel64_OutFileWriter pfn_write, void *p_context,
                                           int *pi_errno) {
    /* Unbuffered: each block goes out as one write and reports its own
     * failure at once. */
    std::setvbuf(fp_dest, nullptr, _IONBF, 0);
    int i_failed = pfn_write(fp_dest, p_context);
    int i_write_errno = errno;
    errno = 0;
    int i_flushed = std::fflush(fp_dest);
    int i_flush_errno = errno;
    int i_closed = std::fclose(fp_dest);
    if (i_failed != 0)
        return fail(QEL64_OUTFILE_ERR_WRITE, i_write_errno, pi_errno);
    if (i_flushed != 0 || i_closed != 0)
        return fail(QEL64_OUTFILE_ERR_CLOSE, i_flush_errno != 0 ? i_flush_errno : errno, pi_errno);
    return QEL64_OUTFILE_OK;
}

/* A device, FIFO or socket cannot be replaced: it is written directly. The
 * open does not block, so a FIFO that no process reads is refused at once
 * instead of waiting for a reader. */
static Qel64_OutFileResult write_directly(const char *pstr_path, const struct stat *s_stat,
                                          Qel64_OutFileWriter pfn_write, void *p_context, int *pi_errno) {
    int i_fd = open(pstr_path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (i_fd < 0 && errno == ENXIO && S_ISFIFO(s_stat->st_mode))
        return fail(QEL64_OUTFILE_ERR_NO_READER, 0, pi_errno);
    FILE *fp_dest = nullptr;
    if (i_fd >= 0 && fcntl(i_fd, F_SETFL, fcntl(i_fd, F_GETFL) & ~O_NONBLOCK) == 0)
        fp_dest = fdopen(i_fd, "wb");
    if (fp_dest == nullptr) {
        int i_errno = errno;
        if (i_fd >= 0)
            close(i_fd);
        return fail(QEL64_OUTFILE_ERR_CREATE, i_errno, pi_errno);
    }
    return write_and_close(fp_dest, pfn_write, p_context, pi_errno);
}

/* ---- The temporary file and fatal signals ----------------------------------
 * From its creation to its rename or removal, the temporary file's name is
 * held here, and SIGINT, SIGTERM and SIGHUP remove it before the process
 * dies of them. The signals are blocked while the name changes hands, so a
 * signal never meets a name that is half set. */
static const int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP};
static constexpr int k_fatal_count = sizeof k_fatal_signals / sizeof k_fatal_signals[0];
static char g_str_temp[PATH_MAX];
static volatile sig_atomic_t g_b_temp = 0;
static struct sigaction g_s_previous[k_fatal_count];
static bool g_b_caught[k_fatal_count];

static void remove_temp_and_die(int i_signal) {
    if (g_b_temp)
        unlink(g_str_temp);
    /* The signal is blocked while its handler runs: raised again with the
     * default action, it ends the process as soon as the handler returns. */
    signal(i_signal, SIG_DFL);
    raise(i_signal);
}

static void block_fatal_signals(sigset_t *s_old) {
    sigset_t s_fatal;
    sigemptyset(&s_fatal);
    for (int i_signal : k_fatal_signals)
        sigaddset(&s_fatal, i_signal);
    sigprocmask(SIG_BLOCK, &s_fatal, s_old);
}

/* Creates the temporary file from the template in g_str_temp; signals that
 * are ignored (as under nohup) or handled by the program stay so. */
static int create_temp() {
    sigset_t s_old;
    block_fatal_signals(&s_old);
    int i_fd = mkstemp(g_str_temp);
    int i_errno = errno;
    if (i_fd >= 0) {
        g_b_temp = 1;
        for (int i = 0; i < k_fatal_count; i++) {
            g_b_caught[i] = sigaction(k_fatal_signals[i], nullptr, &g_s_previous[i]) == 0 &&
                            g_s_previous[i].sa_handler == SIG_DFL;
            if (g_b_caught[i]) {
                struct sigaction s_action = {};
                s_action.sa_handler = remove_temp_and_die;
                sigemptyset(&s_action.sa_mask);
                sigaction(k_fatal_signals[i], &s_action, nullptr);
            }
        }
    }
    sigprocmask(SIG_SETMASK, &s_old, nullptr);
    errno = i_errno;
    return i_fd;
}

/* Renames the temporary file over str_target, or removes it when
 * b_keep is false; returns the rename's result. */
static int release_temp(const char *str_target, bool b_keep) {
    sigset_t s_old;
    block_fatal_signals(&s_old);
    int i_result = b_keep ? std::rename(g_str_temp, str_target) : -1;
    int i_errno = errno;
    if (i_result != 0)
        unlink(g_str_temp);
    g_b_temp = 0;
    for (int i = 0; i < k_fatal_count; i++) {
        if (g_b_caught[i])
            sigaction(k_fatal_signals[i], &g_s_previous[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &s_old, nullptr);
    errno = i_errno;
    return i_result;
}

/* Mode for a new file: what the existing file had, else 0666 less the
 * umask, as creating the file with fopen would give. */
static mode_t output_mode(const struct stat *s_stat, bool b_exists) {
    if (b_exists)
        return s_stat->st_mode & 07777;
    mode_t i_mask = umask(0);
    umask(i_mask);
    return 0666 & ~i_mask;
}

/* The new file takes over the old one's owner and group where the process
 * may give them (root may; an owner may keep a group it belongs to), and
 * then its mode, since a change of owner can clear the set-id bits. */
static int take_over_owner_and_mode(int i_fd, const struct stat *s_stat, bool b_exists) {
    if (b_exists && fchown(i_fd, s_stat->st_uid, s_stat->st_gid) != 0 &&
        fchown(i_fd, static_cast<uid_t>(-1), s_stat->st_gid) != 0) {
        /* Not allowed: the file stays the running user's. */
    }
    return fchmod(i_fd, output_mode(s_stat, b_exists));
}

static Qel64_OutFileResult write_replacing(const char *str_target, const char *pstr_temp_tag,
                                           Qel64_OutFileWriter pfn_write, void *p_context, int *pi_errno) {
    struct stat s_stat;
    bool b_exists = stat(str_target, &s_stat) == 0;
    if (b_exists && access(str_target, W_OK) != 0)
        return fail(QEL64_OUTFILE_ERR_CREATE, errno, pi_errno);
    const char *pstr_slash = std::strrchr(str_target, '/');
    int i_dir = pstr_slash != nullptr ? static_cast<int>(pstr_slash - str_target) + 1 : 0;
    if (std::snprintf(g_str_temp, sizeof g_str_temp, "%.*s%sXXXXXX", i_dir, str_target, pstr_temp_tag) >=
        PATH_MAX)
        return fail(QEL64_OUTFILE_ERR_CREATE, ENAMETOOLONG, pi_errno);
    int i_fd = create_temp();
    if (i_fd < 0)
        return fail(QEL64_OUTFILE_ERR_CREATE, errno, pi_errno);
    FILE *fp_dest = take_over_owner_and_mode(i_fd, &s_stat, b_exists) == 0 ? fdopen(i_fd, "wb") : nullptr;
    if (fp_dest == nullptr) {
        int i_errno = errno;
        close(i_fd);
        release_temp(str_target, false);
        return fail(QEL64_OUTFILE_ERR_CREATE, i_errno, pi_errno);
    }
    Qel64_OutFileResult e_result = write_and_close(fp_dest, pfn_write, p_context, pi_errno);
    if (release_temp(str_target, e_result == QEL64_OUTFILE_OK) != 0 && e_result == QEL64_OUTFILE_OK)
        e_result = fail(QEL64_OUTFILE_ERR_REPLACE, errno, pi_errno);
    return e_result;
}

Qel64_OutFileResult Qel64_Intel64_WriteOutputFile(const char *pstr_path, const char *pstr_temp_tag,
                                                  Qel64_OutFileWriter pfn_write, void *p_context,
                                                  int *pi_errno) {
    *pi_errno = 0;
    if (pstr_path[0] == '\0')
        return fail(QEL64_OUTFILE_ERR_CREATE, ENOENT, pi_errno);
    struct stat s_stat;
    if (stat(pstr_path, &s_stat) == 0 && !S_ISREG(s_stat.st_mode))
        return write_directly(pstr_path, &s_stat, pfn_write, p_context, pi_errno);
    char str_target[PATH_MAX];
    if (resolve_output(pstr_path, str_target) != 0)
        return fail(QEL64_OUTFILE_ERR_CREATE, errno, pi_errno);
    return write_replacing(str_target, pstr_temp_tag, pfn_write, p_context, pi_errno);
}
