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

/* A device, FIFO or socket cannot be replaced: it is written directly. The
 * open does not block, so a FIFO that no process reads is refused at once
 * instead of waiting for a reader. */
static Qel64_OutFileResult open_directly(Qel64_OutFile *p_out, const char *pstr_path,
                                         const struct stat *s_stat, int *pi_errno) {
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
    p_out->fp = fp_dest;
    p_out->i_temp = -1;
    return QEL64_OUTFILE_OK;
}

/* ---- The temporary files and fatal signals ---------------------------------
 * From its creation to its rename or removal, each temporary file's name is
 * held in a slot here, and while any slot is in use SIGINT, SIGTERM and
 * SIGHUP remove every one of them before the process dies of them. The
 * signals are blocked while a name changes hands, so a signal never meets a
 * name that is half set. */
static const int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP};
static constexpr int k_fatal_count = sizeof k_fatal_signals / sizeof k_fatal_signals[0];
static char g_str_temp[QEL64_OUTFILE_OPEN_MAX][PATH_MAX];
static volatile sig_atomic_t g_b_temp[QEL64_OUTFILE_OPEN_MAX];
static int g_i_temps = 0; /* slots in use */
static struct sigaction g_s_previous[k_fatal_count];
static bool g_b_caught[k_fatal_count];

static void remove_temp_and_die(int i_signal) {
    for (int i = 0; i < QEL64_OUTFILE_OPEN_MAX; i++)
        if (g_b_temp[i])
            unlink(g_str_temp[i]);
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
    pthread_sigmask(SIG_BLOCK, &s_fatal, s_old);
}

/* The handlers go in with the first temporary file; signals that are
 * ignored (as under nohup) or handled by the program stay so. */
static void catch_fatal_signals() {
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

/* Creates the temporary file named by pstr_template (six X at its end) in
 * a free slot; the descriptor, with *pi_slot set, or -1 with errno. */
static int create_temp(const char *pstr_template, int *pi_slot) {
    sigset_t s_old;
    block_fatal_signals(&s_old);
    int i_slot = 0;
    while (i_slot < QEL64_OUTFILE_OPEN_MAX && g_b_temp[i_slot])
        i_slot++;
    int i_fd = -1;
    int i_errno = EMFILE;
    if (i_slot < QEL64_OUTFILE_OPEN_MAX) {
        std::snprintf(g_str_temp[i_slot], PATH_MAX, "%s", pstr_template);
        i_fd = mkstemp(g_str_temp[i_slot]);
        i_errno = errno;
    }
    if (i_fd >= 0) {
        g_b_temp[i_slot] = 1;
        if (g_i_temps++ == 0)
            catch_fatal_signals();
        *pi_slot = i_slot;
    }
    pthread_sigmask(SIG_SETMASK, &s_old, nullptr);
    errno = i_errno;
    return i_fd;
}

/* Renames the temporary file of the slot over str_target, or removes it
 * when b_keep is false; returns the rename's result. */
static int release_temp(int i_slot, const char *str_target, bool b_keep) {
    sigset_t s_old;
    block_fatal_signals(&s_old);
    int i_result = b_keep ? std::rename(g_str_temp[i_slot], str_target) : -1;
    int i_errno = errno;
    if (i_result != 0)
        unlink(g_str_temp[i_slot]);
    g_b_temp[i_slot] = 0;
    if (--g_i_temps == 0) {
        for (int i = 0; i < k_fatal_count; i++) {
            if (g_b_caught[i])
                sigaction(k_fatal_signals[i], &g_s_previous[i], nullptr);
        }
    }
    pthread_sigmask(SIG_SETMASK, &s_old, nullptr);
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

/* A temporary file beside str_target (already in p_out), which replaces it
 * on Keep. */
static Qel64_OutFileResult open_replacing(Qel64_OutFile *p_out, const char *pstr_temp_tag, int *pi_errno) {
    const char *str_target = p_out->str_target;
    struct stat s_stat;
    bool b_exists = stat(str_target, &s_stat) == 0;
    if (b_exists && access(str_target, W_OK) != 0)
        return fail(QEL64_OUTFILE_ERR_CREATE, errno, pi_errno);
    const char *pstr_slash = std::strrchr(str_target, '/');
    int i_dir = pstr_slash != nullptr ? static_cast<int>(pstr_slash - str_target) + 1 : 0;
    char str_template[PATH_MAX];
    if (std::snprintf(str_template, sizeof str_template, "%.*s%sXXXXXX", i_dir, str_target, pstr_temp_tag) >=
        PATH_MAX)
        return fail(QEL64_OUTFILE_ERR_CREATE, ENAMETOOLONG, pi_errno);
    int i_slot = -1;
    int i_fd = create_temp(str_template, &i_slot);
    if (i_fd < 0)
        return fail(QEL64_OUTFILE_ERR_CREATE, errno, pi_errno);
    FILE *fp_dest = take_over_owner_and_mode(i_fd, &s_stat, b_exists) == 0 ? fdopen(i_fd, "wb") : nullptr;
    if (fp_dest == nullptr) {
        int i_errno = errno;
        close(i_fd);
        release_temp(i_slot, str_target, false);
        return fail(QEL64_OUTFILE_ERR_CREATE, i_errno, pi_errno);
    }
    p_out->fp = fp_dest;
    p_out->i_temp = i_slot;
    return QEL64_OUTFILE_OK;
}

/* A path that names something other than a regular file is written
 * directly; s_stat holds what it names then. */
static bool replaced(const char *pstr_path, struct stat *s_stat) {
    return stat(pstr_path, s_stat) != 0 || S_ISREG(s_stat->st_mode);
}

bool Qel64_Intel64_OutFile_IsReplaced(const char *pstr_path) {
    struct stat s_stat;
    return pstr_path[0] != '\0' && replaced(pstr_path, &s_stat);
}

void Qel64_Intel64_OutFile_BlockFatalSignals(sigset_t *p_old) {
    block_fatal_signals(p_old);
}

Qel64_OutFileResult Qel64_Intel64_OutFile_Open(Qel64_OutFile *p_out, const char *pstr_path,
                                               const char *pstr_temp_tag, int *pi_errno) {
    *pi_errno = 0;
    p_out->fp = nullptr;
    p_out->i_temp = -1;
    p_out->str_target[0] = '\0';
    if (pstr_path[0] == '\0')
        return fail(QEL64_OUTFILE_ERR_CREATE, ENOENT, pi_errno);
    struct stat s_stat;
    Qel64_OutFileResult e_result;
    if (!replaced(pstr_path, &s_stat))
        e_result = open_directly(p_out, pstr_path, &s_stat, pi_errno);
    else if (resolve_output(pstr_path, p_out->str_target) != 0)
        e_result = fail(QEL64_OUTFILE_ERR_CREATE, errno, pi_errno);
    else
        e_result = open_replacing(p_out, pstr_temp_tag, pi_errno);
    /* Unbuffered: each block goes out as one write and reports its own
     * failure at once. */
    if (e_result == QEL64_OUTFILE_OK)
        std::setvbuf(p_out->fp, nullptr, _IONBF, 0);
    return e_result;
}

/* The close is checked too, since a buffered stream may report a full disk
 * only there. */
Qel64_OutFileResult Qel64_Intel64_OutFile_Close(Qel64_OutFile *p_out, int *pi_errno) {
    *pi_errno = 0;
    if (p_out->fp == nullptr)
        return QEL64_OUTFILE_OK;
    errno = 0;
    int i_flushed = std::fflush(p_out->fp);
    int i_flush_errno = errno;
    bool b_error = std::ferror(p_out->fp) != 0;
    int i_closed = std::fclose(p_out->fp);
    p_out->fp = nullptr;
    if (i_flushed != 0 || i_closed != 0 || b_error)
        return fail(QEL64_OUTFILE_ERR_CLOSE,
                    i_flush_errno != 0 ? i_flush_errno
                    : errno != 0       ? errno
                                       : EIO,
                    pi_errno);
    return QEL64_OUTFILE_OK;
}

Qel64_OutFileResult Qel64_Intel64_OutFile_Keep(Qel64_OutFile *p_out, int *pi_errno) {
    *pi_errno = 0;
    if (p_out->i_temp < 0)
        return QEL64_OUTFILE_OK;
    int i_slot = p_out->i_temp;
    p_out->i_temp = -1;
    if (release_temp(i_slot, p_out->str_target, true) != 0)
        return fail(QEL64_OUTFILE_ERR_REPLACE, errno, pi_errno);
    return QEL64_OUTFILE_OK;
}

void Qel64_Intel64_OutFile_Drop(Qel64_OutFile *p_out) {
    if (p_out->fp != nullptr) {
        std::fclose(p_out->fp);
        p_out->fp = nullptr;
    }
    if (p_out->i_temp >= 0) {
        release_temp(p_out->i_temp, p_out->str_target, false);
        p_out->i_temp = -1;
    }
}

Qel64_OutFileResult Qel64_Intel64_WriteOutputFile(const char *pstr_path, const char *pstr_temp_tag,
                                                  Qel64_OutFileWriter pfn_write, void *p_context,
                                                  int *pi_errno) {
    Qel64_OutFile s_out;
    Qel64_OutFileResult e_result = Qel64_Intel64_OutFile_Open(&s_out, pstr_path, pstr_temp_tag, pi_errno);
    if (e_result != QEL64_OUTFILE_OK)
        return e_result;
    if (pfn_write(s_out.fp, p_context) != 0) {
        int i_errno = errno;
        Qel64_Intel64_OutFile_Drop(&s_out);
        return fail(QEL64_OUTFILE_ERR_WRITE, i_errno, pi_errno);
    }
    e_result = Qel64_Intel64_OutFile_Close(&s_out, pi_errno);
    if (e_result == QEL64_OUTFILE_OK)
        e_result = Qel64_Intel64_OutFile_Keep(&s_out, pi_errno);
    Qel64_Intel64_OutFile_Drop(&s_out);
    return e_result;
}

/* The folder and name a path stands for once links in its last component
 * are followed: the folder's device and inode, and where the name starts. */
static bool folder_and_name(const char *pstr_path, char *str_target, struct stat *s_folder,
                            const char **ppstr_name) {
    if (resolve_output(pstr_path, str_target) != 0)
        return false;
    char *pstr_slash = std::strrchr(str_target, '/');
    *ppstr_name = pstr_slash != nullptr ? pstr_slash + 1 : str_target;
    if (pstr_slash == nullptr)
        return stat(".", s_folder) == 0;
    if (pstr_slash == str_target)
        return stat("/", s_folder) == 0;
    *pstr_slash = '\0';
    bool b_ok = stat(str_target, s_folder) == 0;
    *pstr_slash = '/';
    return b_ok;
}

bool Qel64_Intel64_SameOutputFile(const char *pstr_a, const char *pstr_b) {
    if (std::strcmp(pstr_a, "-") == 0 && std::strcmp(pstr_b, "-") == 0)
        return true;
    struct stat s_a, s_b;
    bool b_a = std::strcmp(pstr_a, "-") == 0 ? fstat(STDOUT_FILENO, &s_a) == 0 : stat(pstr_a, &s_a) == 0;
    bool b_b = std::strcmp(pstr_b, "-") == 0 ? fstat(STDOUT_FILENO, &s_b) == 0 : stat(pstr_b, &s_b) == 0;
    if (b_a && b_b)
        return s_a.st_dev == s_b.st_dev && s_a.st_ino == s_b.st_ino && !S_ISCHR(s_a.st_mode) &&
               !S_ISBLK(s_a.st_mode);
    if (b_a || b_b || std::strcmp(pstr_a, "-") == 0 || std::strcmp(pstr_b, "-") == 0)
        return false;
    /* Neither exists yet: the same name in the same folder. */
    char str_a[PATH_MAX], str_b[PATH_MAX];
    const char *pstr_name_a = nullptr, *pstr_name_b = nullptr;
    struct stat s_folder_a, s_folder_b;
    return folder_and_name(pstr_a, str_a, &s_folder_a, &pstr_name_a) &&
           folder_and_name(pstr_b, str_b, &s_folder_b, &pstr_name_b) &&
           s_folder_a.st_dev == s_folder_b.st_dev && s_folder_a.st_ino == s_folder_b.st_ino &&
           std::strcmp(pstr_name_a, pstr_name_b) == 0;
}
