/* test_faults.cpp - hostile input and hostile surroundings for the compiler:
 * sources that cannot be read or change between the passes, outputs that
 * cannot be written or are the source itself, standard output that fails,
 * fatal signals, awkward line lengths and line ends, and names at the length
 * limit. Most cases run the real executable; the changing source needs a
 * stream whose contents differ after the rewind, so it runs the driver in
 * the test process. A failed compile must leave an existing database byte
 * for byte and inode for inode, and no stray file. */
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbreader.h"
#include "test_support.h"

using namespace qel64test;

namespace {

const std::string k_phase1 = "[Phase 1] Reading CSV File\n";
const std::string k_phase2 = "[Phase 2] Optimize File Record\n";
const std::string k_complete = "Complete CSV File Compile!\n";

/* Three forms: nop (hash 12), push of priority 5 and push of priority 20
 * (hash 35), so the push chain runs 2, 1. */
const std::string k_nop = "1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x";
const std::string k_push5 = "2,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,5,d64,x";
const std::string k_push20 = "3,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x";
const std::string k_good = k_nop + "\n" + k_push5 + "\n" + k_push20 + "\n";

/* Standard output of a good compile of k_good up to the listing's end. */
const std::string k_good_run = k_phase1 + " CSV Data Lines = 3\n" + k_phase2 +
                               "  0 :        nop ( 10 : 12)>   -1 :   -3\n"
                               "  1 :       push (  5 : 35)>   -1 :   -1\n"
                               "  2 :       push ( 20 : 35)>    1 :   -3\n";

size_t RecordAt(int k) {
    return 39 + 71 * static_cast<size_t>(k);
}

/* The line padded to i_len characters by a further column of 'y'. */
std::string Pad(const std::string &str_line, size_t i_len) {
    return str_line + "," + std::string(i_len - str_line.size() - 1, 'y');
}

/* str_line with column i_col (1-based) replaced by str_text. */
std::string WithColumn(const std::string &str_line, int i_col, const std::string &str_text) {
    std::vector<std::string> v_cols;
    size_t i_start = 0;
    for (size_t i_comma; (i_comma = str_line.find(',', i_start)) != std::string::npos; i_start = i_comma + 1)
        v_cols.push_back(str_line.substr(i_start, i_comma - i_start));
    v_cols.push_back(str_line.substr(i_start));
    v_cols.at(static_cast<size_t>(i_col - 1)) = str_text;
    std::string str_out;
    for (size_t i = 0; i < v_cols.size(); i++)
        str_out += (i ? "," : "") + v_cols[i];
    return str_out;
}

/* The names in a folder, to see that a failure leaves no stray file. */
std::set<std::string> Listing(const std::string &str_dir) {
    std::set<std::string> s_names;
    for (const auto &entry : std::filesystem::directory_iterator(str_dir))
        s_names.insert(entry.path().filename().string());
    return s_names;
}

/* The reader's open-time validation and its full invariant check. */
int ReaderCheck(const std::string &str_image) {
    Qel64_Intel64db_Reader s_db = {};
    int i_result = Qel64_Intel64_DBReader_OpenMemory(&s_db, str_image.data(), str_image.size());
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    static Qel64_Intel64db_CheckReport s_report;
    i_result = Qel64_Intel64_DBReader_Check(&s_db, &s_report);
    Qel64_Intel64_DBReader_Close(&s_db);
    return i_result;
}

std::string Mnemonic(const std::string &str_image, int k) {
    std::string str_name = str_image.substr(RecordAt(k) + 18, 20);
    return str_name.substr(0, str_name.find('\0'));
}

/* Sets or clears an inode flag (immutable, append-only) of path. */
bool SetInodeFlag(const std::string &str_path, int i_flag, bool b_on) {
    int i_fd = open(str_path.c_str(), O_RDONLY);
    if (i_fd < 0)
        return false;
    int i_flags = 0;
    bool b_ok = ioctl(i_fd, FS_IOC_GETFLAGS, &i_flags) == 0;
    if (b_ok) {
        i_flags = b_on ? (i_flags | i_flag) : (i_flags & ~i_flag);
        b_ok = ioctl(i_fd, FS_IOC_SETFLAGS, &i_flags) == 0;
    }
    close(i_fd);
    return b_ok;
}

/* An inode flag held for one scope. */
struct InodeFlag {
    InodeFlag(const std::string &str_path, int i_flag) : path(str_path), flag(i_flag) {
        made = SetInodeFlag(path, flag, true);
    }
    ~InodeFlag() {
        if (made)
            SetInodeFlag(path, flag, false);
    }
    std::string path;
    int flag;
    bool made = false;
};

/* A file or folder made unwritable: by mode for an ordinary user, by the
 * immutable flag for root, whom modes do not stop. Undone on destruction. */
struct ReadOnly {
    explicit ReadOnly(const std::string &str_path) {
        if (geteuid() != 0) {
            made = chmod(str_path.c_str(), std::filesystem::is_directory(str_path) ? 0555 : 0444) == 0;
            return;
        }
        immutable.emplace(str_path, FS_IMMUTABLE_FL);
        made = immutable->made;
    }
    std::optional<InodeFlag> immutable;
    bool made = false;
};

const std::string k_old = "old database \x01\x02";

/* The compiler's arguments as one shell command, with a redirection. */
std::string Shell(const std::vector<std::string> &v_args, const std::string &str_redirect) {
    std::string str_command = std::string("exec '") + QEL64_COMPILER_EXE + "'";
    for (const std::string &str_arg : v_args)
        str_command += " '" + str_arg + "'";
    return str_command + " " + str_redirect;
}

RunResult RunShell(const std::string &str_command, const std::string &str_cwd) {
    return qel64test::Run({"/bin/sh", "-c", str_command}, str_cwd);
}

/* How Start runs the compiler. Unlike Run, the child starts with the default
 * action for every signal the compiler handles, whatever this process set,
 * and unblocked, so that a test sees what a user's shell would. */
struct Launch {
    std::string str_exe = QEL64_COMPILER_EXE;
    std::vector<std::string> v_args;
    std::string str_cwd;
    int fd_stdout = -1;          /* else standard output goes to str_stdout_path */
    std::string str_stdout_path; /* a log file, created; empty: /dev/null */
    std::string str_stderr_path; /* likewise */
    bool b_as_nobody = false;    /* run as user and group 65534 */
    std::vector<int> v_ignored;  /* signals the child starts ignoring */
    bool b_traced = false;       /* traced by the test process from its exec on */
};

/* A log file of a child, created if need be, or /dev/null, which is only
 * ever opened: a missing /dev/null is not made a regular file here. */
int OpenLog(const std::string &str_path) {
    return str_path.empty() ? open("/dev/null", O_WRONLY)
                            : open(str_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

/* The status of a child that could not be traced. */
constexpr int k_untraceable = 125;

pid_t Start(const Launch &s_launch) {
    std::vector<std::string> v_argv = {s_launch.str_exe};
    v_argv.insert(v_argv.end(), s_launch.v_args.begin(), s_launch.v_args.end());
    std::vector<char *> v_ptrs;
    for (std::string &str_arg : v_argv)
        v_ptrs.push_back(str_arg.data());
    v_ptrs.push_back(nullptr);
    pid_t i_pid = fork();
    if (i_pid != 0)
        return i_pid;
    for (int i_signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP})
        signal(i_signal, SIG_DFL);
    for (int i_signal : s_launch.v_ignored)
        signal(i_signal, SIG_IGN);
    sigset_t s_none;
    sigemptyset(&s_none);
    sigprocmask(SIG_SETMASK, &s_none, nullptr);
    int fd_in = open("/dev/null", O_RDONLY);
    int fd_out = s_launch.fd_stdout >= 0 ? s_launch.fd_stdout : OpenLog(s_launch.str_stdout_path);
    int fd_err = OpenLog(s_launch.str_stderr_path);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0 || dup2(fd_in, 0) < 0 || dup2(fd_out, 1) < 0 ||
        dup2(fd_err, 2) < 0)
        _exit(126);
    if (!s_launch.str_cwd.empty() && chdir(s_launch.str_cwd.c_str()) != 0)
        _exit(126);
    if (s_launch.b_as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
    if (s_launch.b_traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(k_untraceable);
    execv(v_ptrs[0], v_ptrs.data());
    _exit(127);
}

/* The exit status of a child, or 128 + the signal that ended it. */
int Wait(pid_t i_pid) {
    int i_wait = 0;
    while (waitpid(i_pid, &i_wait, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(i_wait) ? WEXITSTATUS(i_wait) : 128 + WTERMSIG(i_wait);
}

/* The status of a forked child whose body threw. */
constexpr int k_child_threw = 123;

/* Runs fn in a forked child that ends with fn's result. The child never
 * returns into the test runner, which would otherwise go on to run the
 * remaining tests in it, beside the parent's run: an exception ends it with
 * k_child_threw. Returns the child's pid. */
pid_t ForkRun(const std::function<int()> &fn) {
    pid_t i_pid = fork();
    if (i_pid != 0)
        return i_pid;
    int i_status = k_child_threw;
    try {
        i_status = fn();
    } catch (...) {
    }
    _exit(i_status);
}

/* A chain of i_links symbolic links in dir: str_name + i_links points to
 * ... str_name + "1", which points to str_target. Returns the first name. */
std::string MakeChain(const TempDir &dir, const std::string &str_name, int i_links,
                      const std::string &str_target) {
    std::string str_previous = str_target;
    for (int i = 1; i <= i_links; i++) {
        std::string str_link = str_name + std::to_string(i);
        EXPECT_EQ(symlink(str_previous.c_str(), dir.Path(str_link).c_str()), 0);
        str_previous = str_link;
    }
    return str_previous;
}

/* The source of n nop forms and the size of its database. */
std::string NopTable(int n) {
    std::string str_source;
    for (int k = 0; k < n; k++)
        str_source += k_nop + "\n";
    return str_source;
}

size_t DatabaseSize(int n) {
    return 315 + 71 * static_cast<size_t>(n);
}

size_t Count(const std::string &str_text, const std::string &str_what) {
    size_t i_count = 0;
    for (size_t i_pos = str_text.find(str_what); i_pos != std::string::npos;
         i_pos = str_text.find(str_what, i_pos + 1))
        i_count++;
    return i_count;
}
/* ---- Sources that cannot be read ------------------------------------------ */

/* A refused source leaves an existing output and the default output name
 * alone, adds no file, and says why in one line. */
void ExpectSourceRefused(const TempDir &dir, const std::string &str_source, const std::string &str_line) {
    WriteFile(dir.Path("out.db"), k_old);
    std::set<std::string> s_before = Listing(dir.path);
    for (bool b_default : {false, true}) {
        SCOPED_TRACE(b_default ? "default output" : "out.db");
        RunResult r =
            b_default ? RunCompiler({str_source}, dir.path) : RunCompiler({str_source, "out.db"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, k_phase1 + str_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Listing(dir.path), s_before);
        EXPECT_EQ(ReadFile(dir.Path("out.db")), k_old);
    }
}

TEST(Faults, SourceMissingOrNotARegularFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path("srcdir"));
    ExpectSourceRefused(dir, "none.csv",
                        "  Compile Error : Cannot Open Source File : none.csv : No such file or directory\n");
    ExpectSourceRefused(dir, "srcdir",
                        "  Compile Error : Cannot Read Source File : srcdir : Is a directory\n");
    ExpectSourceRefused(dir, "/dev/zero",
                        "  Compile Error : Cannot Read Source File : /dev/zero : Not a regular file\n");
    WriteFile(dir.Path("file"), k_good);
    ExpectSourceRefused(dir, "file/src.csv",
                        "  Compile Error : Cannot Open Source File : file/src.csv : Not a directory\n");
    /* A name is printed as text, never used as a format. */
    ExpectSourceRefused(
        dir, "%s%n%d.csv",
        "  Compile Error : Cannot Open Source File : %s%n%d.csv : No such file or directory\n");
}

TEST(Faults, FifoSourceIsRefusedWithoutBeingRead) {
    /* With a writer whose data wait in the FIFO, and with no writer at all:
     * the compiler refuses at once and leaves the data unread. timeout(1)
     * ends a compiler that blocks, with status 124. */
    TempDir dir;
    const std::string str_fifo = dir.Path("src.fifo");
    ASSERT_EQ(mkfifo(str_fifo.c_str(), 0600), 0);
    for (bool b_writer : {true, false}) {
        SCOPED_TRACE(b_writer ? "a writer waits" : "no writer");
        int fd_read = -1, fd_write = -1;
        if (b_writer) {
            fd_read = open(str_fifo.c_str(), O_RDONLY | O_NONBLOCK);
            fd_write = open(str_fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fd_read, 0);
            ASSERT_GE(fd_write, 0);
            ASSERT_EQ(write(fd_write, k_good.data(), k_good.size()), static_cast<ssize_t>(k_good.size()));
        }
        RunResult r =
            qel64test::Run({"/usr/bin/timeout", "10", QEL64_COMPILER_EXE, "src.fifo", "out.db"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  k_phase1 + "  Compile Error : Cannot Read Source File : src.fifo : Not a regular file\n");
        EXPECT_FALSE(FileExists(dir.Path("out.db")));
        if (b_writer) {
            char str_buf[4096];
            ssize_t i_got = read(fd_read, str_buf, sizeof str_buf);
            EXPECT_EQ(std::string(str_buf, static_cast<size_t>(std::max<ssize_t>(i_got, 0))), k_good)
                << "the compiler took data from the FIFO";
            close(fd_write);
            close(fd_read);
        }
    }
}

TEST(Faults, SourceUnreadable) {
    /* A file of mode 000, opened by an ordinary user: root, whom modes do not
     * stop, runs the compiler as the user nobody for this. */
    TempDir dir, logs;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    WriteFile(dir.Path("locked.csv"), k_good);
    ASSERT_EQ(chmod(dir.Path("locked.csv").c_str(), 0), 0);
    Launch s_launch;
    s_launch.v_args = {"locked.csv", "out.db"};
    s_launch.str_cwd = dir.path;
    s_launch.str_stdout_path = logs.Path("out");
    s_launch.str_stderr_path = logs.Path("err");
    s_launch.b_as_nobody = geteuid() == 0;
    /* nobody runs a copy of the compiler in a folder open to all: the build
       folder may lie under one that nobody cannot enter (a mktemp -d clone) */
    TempDir exe;
    if (s_launch.b_as_nobody) {
        ASSERT_EQ(chmod(exe.path.c_str(), 0755), 0);
        s_launch.str_exe = exe.Path("qelasm_compiler");
        std::filesystem::copy_file(QEL64_COMPILER_EXE, s_launch.str_exe);
        ASSERT_EQ(chmod(s_launch.str_exe.c_str(), 0755), 0);
    }
    EXPECT_EQ(Wait(Start(s_launch)), 1);
    EXPECT_EQ(ReadFile(logs.Path("out")),
              k_phase1 + "  Compile Error : Cannot Open Source File : locked.csv : Permission denied\n");
    EXPECT_EQ(ReadFile(logs.Path("err")), "");
    EXPECT_EQ(Listing(dir.path), std::set<std::string>{"locked.csv"});

    /* A regular file whose read fails, whoever reads it: the memory of the
     * reading process, which has nothing mapped at offset 0. */
    struct stat s_stat;
    ASSERT_EQ(stat("/proc/self/mem", &s_stat), 0);
    ASSERT_TRUE(S_ISREG(s_stat.st_mode));
    ExpectSourceRefused(dir, "/proc/self/mem",
                        "  Compile Error : Cannot Read Source File : /proc/self/mem : Input/output error\n");
}

/* ---- An output that is the source ------------------------------------------ */

TEST(Faults, OutputThatIsTheSourceIsRefused) {
    /* Through the same name, another spelling, a symbolic link or a hard
     * link: the table would be replaced by its own database. */
    TempDir dir;
    WriteFile(dir.Path("t.csv"), k_good);
    ASSERT_EQ(symlink("t.csv", dir.Path("link.csv").c_str()), 0);
    ASSERT_EQ(link(dir.Path("t.csv").c_str(), dir.Path("hard.csv").c_str()), 0);
    std::filesystem::create_directory(dir.Path("sub"));
    ASSERT_EQ(symlink("../t.csv", dir.Path("sub/up.csv").c_str()), 0);
    const std::set<std::string> s_before = Listing(dir.path);
    struct Case {
        std::string str_source, str_output;
    } s_cases[] = {{"t.csv", "t.csv"},    {"t.csv", "./t.csv"},    {"t.csv", "link.csv"},
                   {"t.csv", "hard.csv"}, {"t.csv", "sub/up.csv"}, {"t.csv", dir.Path("t.csv")},
                   {"link.csv", "t.csv"}};
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.str_source + " " + s_case.str_output);
        RunResult r = RunCompiler({s_case.str_source, s_case.str_output}, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, k_phase1 + "  Compile Error : Output File Is The Source File : " +
                             s_case.str_output + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(dir.Path("t.csv")), k_good);
        EXPECT_EQ(Listing(dir.path), s_before);
        EXPECT_EQ(Listing(dir.Path("sub")), std::set<std::string>{"up.csv"});
    }
}

/* ---- Outputs that cannot be written --------------------------------------- */

TEST(Faults, OutputCannotBeCreated) {
    /* timeout(1) ends a compiler that blocks, as in opening a FIFO that no
     * process reads, with status 124. */
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    std::filesystem::create_directory(dir.Path("outdir"));
    ASSERT_EQ(symlink("loop.db", dir.Path("loop.db").c_str()), 0);
    ASSERT_EQ(symlink("outdir", dir.Path("dirlink.db").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    /* 41 links are one more than the kernel follows. */
    const std::string str_chain41 = MakeChain(dir, "c", 41, "far.db");
    ASSERT_LT(open(dir.Path(str_chain41).c_str(), O_WRONLY | O_CREAT, 0644), 0);
    ASSERT_EQ(errno, ELOOP);
    struct Case {
        std::string str_output;
        const char *pstr_reason;
    } s_cases[] = {
        {"outdir", "Is a directory"},
        {"dirlink.db", "Is a directory"},
        {"loop.db", "Too many levels of symbolic links"},
        {str_chain41, "Too many levels of symbolic links"},
        {"src.csv/out.db", "Not a directory"},
        {"nodir/out.db", "No such file or directory"},
        {"", "No such file or directory"},
        {"fifo", "No process reads the FIFO"},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.str_output);
        std::set<std::string> s_before = Listing(dir.path);
        RunResult r = qel64test::Run(
            {"/usr/bin/timeout", "10", QEL64_COMPILER_EXE, "src.csv", s_case.str_output}, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, k_good_run + "  Compile Error : Cannot Create Output File : " + s_case.str_output +
                             " : " + s_case.pstr_reason + "\n");
        EXPECT_EQ(Listing(dir.path), s_before);
        EXPECT_TRUE(Listing(dir.Path("outdir")).empty());
    }
}

TEST(Faults, ReadOnlyFolderOrFileKeepsTheOldDatabase) {
    for (bool b_folder : {true, false}) {
        SCOPED_TRACE(b_folder ? "read-only folder" : "read-only file");
        TempDir dir;
        WriteFile(dir.Path("src.csv"), k_good);
        std::filesystem::create_directory(dir.Path("ro"));
        const std::string str_old = "old database";
        WriteFile(dir.Path("ro/out.db"), str_old);
        ReadOnly s_lock(dir.Path(b_folder ? "ro" : "ro/out.db"));
        if (!s_lock.made)
            GTEST_SKIP() << "cannot make a file read-only here";
        /* The system's own reason for refusing to write there. */
        int i_fd = b_folder ? open(dir.Path("ro/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)
                            : open(dir.Path("ro/out.db").c_str(), O_WRONLY);
        int i_errno = errno;
        if (i_fd >= 0) {
            close(i_fd);
            GTEST_SKIP() << "the read-only mark does not stop writes here";
        }
        RunResult r = RunCompiler({"src.csv", "ro/out.db"}, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, k_good_run + "  Compile Error : Cannot Create Output File : ro/out.db : " +
                             std::strerror(i_errno) + "\n");
        EXPECT_EQ(ReadFile(dir.Path("ro/out.db")), str_old);
        EXPECT_EQ(Listing(dir.Path("ro")), std::set<std::string>{"out.db"});
    }
}

TEST(Faults, RenameFailureKeepsTheOldDatabase) {
    /* An append-only file may be opened for writing but not replaced, so
     * the database is written in full and only the rename fails. */
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    const std::string str_old = "old database";
    WriteFile(dir.Path("out.db"), str_old);
    InodeFlag s_append(dir.Path("out.db"), FS_APPEND_FL);
    if (!s_append.made)
        GTEST_SKIP() << "cannot set the append-only flag here (needs root on ext4 or the like)";
    RunResult r = RunCompiler({"src.csv", "out.db"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, k_good_run + "  Compile Error : Cannot Replace Output File : out.db : " +
                         std::strerror(EPERM) + "\n");
    EXPECT_EQ(ReadFile(dir.Path("out.db")), str_old);
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"out.db", "src.csv"}));
}

TEST(Faults, FullDiskNamesTheFileAndTheReasonOnce) {
    /* A table without records, one of three, and one whose record block
     * outgrows any buffer: the first block that fails ends the writing, and
     * one line names the output and the reason. */
    TempDir dir;
    DeviceName s_full("/dev/full");
    ASSERT_FALSE(s_full.path.empty()) << "/dev/full is no character device on this machine";
    const std::string str_full =
        "  Compile Error : Record Write Error : " + s_full.path + " : No space left on device\n";
    WriteFile(dir.Path("src.csv"), k_good);
    RunResult r = RunCompiler({"src.csv", s_full.path}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, k_good_run + str_full);
    WriteFile(dir.Path("empty.csv"), "# no data lines\n");
    r = RunCompiler({"empty.csv", s_full.path}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, k_phase1 + " CSV Data Lines = 0\n" + k_phase2 + str_full);
    WriteFile(dir.Path("big.csv"), NopTable(2000));
    r = RunCompiler({"big.csv", s_full.path}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Count(r.out, "Compile Error"), 1u);
    ASSERT_GE(r.out.size(), str_full.size());
    EXPECT_EQ(r.out.substr(r.out.size() - str_full.size()), str_full);
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"big.csv", "empty.csv", "src.csv"}));
    EXPECT_TRUE(s_full.IsTheDevice()) << s_full.path << " was replaced";
}

TEST(Faults, FullFileSystemDuringTheReplaceKeepsTheOldDatabase) {
    /* A 64 KiB file system that holds the old database (40 KiB) or the new
     * one (500 records, 35 KiB) but not both: the replace needs room for the
     * second copy, so writing the temporary file fails. One line names the
     * output and the reason, the old database stays, no temporary file is
     * left. The file system is mounted in a private mount namespace of a
     * child, which reports what it saw through files in logs. */
    TempDir dir, logs;
    WriteFile(dir.Path("src.csv"), NopTable(500));
    std::filesystem::create_directory(dir.Path("small"));
    const std::string str_old(40 * 1024, 'o');
    pid_t i_child = ForkRun([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.Path("small").c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        WriteFile(dir.Path("small/out.db"), str_old);
        Launch s_launch;
        s_launch.v_args = {"src.csv", "small/out.db"};
        s_launch.str_cwd = dir.path;
        s_launch.str_stdout_path = logs.Path("out");
        s_launch.str_stderr_path = logs.Path("err");
        int i_status = Wait(Start(s_launch));
        WriteFile(logs.Path("status"), std::to_string(i_status));
        std::string str_names;
        for (const std::string &str_name : Listing(dir.Path("small")))
            str_names += str_name + "\n";
        WriteFile(logs.Path("names"), str_names);
        WriteFile(logs.Path("old"), ReadFile(dir.Path("small/out.db")));
        return 0;
    });
    ASSERT_GE(i_child, 0);
    int i_result = Wait(i_child);
    if (i_result == 77)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
    ASSERT_EQ(i_result, 0);
    EXPECT_EQ(ReadFile(logs.Path("status")), "2");
    const std::string str_out = ReadFile(logs.Path("out"));
    const std::string str_full =
        "  Compile Error : Record Write Error : small/out.db : No space left on device\n";
    EXPECT_EQ(Count(str_out, "Compile Error"), 1u);
    ASSERT_GE(str_out.size(), str_full.size());
    EXPECT_EQ(str_out.substr(str_out.size() - str_full.size()), str_full);
    EXPECT_EQ(ReadFile(logs.Path("err")), "");
    EXPECT_EQ(ReadFile(logs.Path("names")), "out.db\n");
    EXPECT_TRUE(ReadFile(logs.Path("old")) == str_old);
    EXPECT_TRUE(Listing(dir.Path("small")).empty()) << "the mount left the child's namespace";
}

TEST(Faults, FileSizeLimitIsAWriteError) {
    /* Under a file-size limit smaller than the database, the write of the
     * temporary file fails with EFBIG instead of SIGXFSZ ending the compiler:
     * one error line, the old database kept, no temporary file left. dash
     * counts ulimit -f in 512-byte blocks and bash in 1024-byte ones, so 4
     * blocks are at most 4096 bytes, less than the 7415 of 100 records. */
    TempDir dir;
    WriteFile(dir.Path("src.csv"), NopTable(100));
    WriteFile(dir.Path("out.db"), k_old);
    RunResult r = RunShell("ulimit -f 4; " + Shell({"src.csv", "out.db"}, ""), dir.path);
    EXPECT_EQ(r.status, 2);
    const std::string str_error = "  Compile Error : Record Write Error : out.db : File too large\n";
    EXPECT_EQ(Count(r.out, "Compile Error"), 1u);
    ASSERT_GE(r.out.size(), str_error.size());
    EXPECT_EQ(r.out.substr(r.out.size() - str_error.size()), str_error);
    EXPECT_EQ(ReadFile(dir.Path("out.db")), k_old);
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"out.db", "src.csv"}));
}

/* ---- Outputs written directly, through links, over an owner's file --------- */

TEST(Faults, DevicesFifosAndPipesAreWrittenDirectly) {
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    ASSERT_EQ(RunCompiler({"src.csv", "direct.db"}, dir.path).status, 0);
    const std::string str_db = ReadFile(dir.Path("direct.db"));
    ASSERT_EQ(str_db.size(), DatabaseSize(3));

    /* The null device, under a name of the test's own (see DeviceName). */
    DeviceName s_null("/dev/null");
    ASSERT_FALSE(s_null.path.empty()) << "/dev/null is no character device on this machine";
    RunResult r = RunCompiler({"src.csv", s_null.path}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k_good_run + k_complete);
    EXPECT_TRUE(s_null.IsTheDevice()) << s_null.path << " was replaced";

    /* A FIFO with a reader: the reader is open before the compiler starts,
     * and the whole database waits in the FIFO when it ends. */
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    int fd_read = open(dir.Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd_read, 0);
    r = RunCompiler({"src.csv", "fifo"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k_good_run + k_complete);
    std::string str_got(4096, '\0');
    ssize_t i_got = read(fd_read, str_got.data(), str_got.size());
    close(fd_read);
    str_got.resize(static_cast<size_t>(std::max<ssize_t>(i_got, 0)));
    EXPECT_TRUE(str_got == str_db) << "FIFO got " << str_got.size() << " bytes";

    /* /dev/fd/3 and /dev/stdout naming a pipe: the database goes into the
     * pipe. Standard output is buffered to the end, so on /dev/stdout the
     * database comes before the listing. */
    r = RunShell(Shell({"src.csv", "/dev/fd/3"}, "3>&1 >'" + s_null.path + "'"), dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == str_db) << r.out.size() << " bytes";
    r = RunCompiler({"src.csv", "/dev/stdout"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == str_db + k_good_run + k_complete) << r.out.size() << " bytes";
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"direct.db", "fifo", "src.csv"}));
}

TEST(Faults, SymlinkOutputsReplaceTheirTarget) {
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    ASSERT_EQ(RunCompiler({"src.csv", "direct.db"}, dir.path).status, 0);
    const std::string str_db = ReadFile(dir.Path("direct.db"));
    ASSERT_EQ(str_db.size(), DatabaseSize(3));

    /* A link to an existing file, a dangling link, a relative link in a
     * subfolder (which names its target from that subfolder), a chain of
     * two through it, and a chain of 40, as many as the kernel follows. */
    std::filesystem::create_directory(dir.Path("sub"));
    WriteFile(dir.Path("target.db"), "junk");
    ASSERT_EQ(symlink("target.db", dir.Path("link.db").c_str()), 0);
    ASSERT_EQ(symlink("missing.db", dir.Path("dangling.db").c_str()), 0);
    ASSERT_EQ(symlink("inner.db", dir.Path("sub/link.db").c_str()), 0);
    ASSERT_EQ(symlink("sub/link.db", dir.Path("chain.db").c_str()), 0);
    const std::string str_chain40 = MakeChain(dir, "c", 40, "far.db");
    WriteFile(dir.Path("far.db"), "junk");
    int fd_kernel = open(dir.Path(str_chain40).c_str(), O_RDONLY);
    ASSERT_GE(fd_kernel, 0) << "the kernel follows 40 links";
    close(fd_kernel);
    struct Case {
        std::string str_link;
        const char *pstr_target;
    } s_cases[] = {{"link.db", "target.db"},
                   {"dangling.db", "missing.db"},
                   {"sub/link.db", "sub/inner.db"},
                   {"chain.db", "sub/inner.db"},
                   {str_chain40, "far.db"}};
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.str_link);
        std::filesystem::remove(dir.Path(s_case.pstr_target));
        const std::string str_before = std::filesystem::read_symlink(dir.Path(s_case.str_link)).string();
        RunResult r = RunCompiler({"src.csv", s_case.str_link}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k_good_run + k_complete);
        EXPECT_TRUE(std::filesystem::is_symlink(dir.Path(s_case.str_link)));
        EXPECT_EQ(std::filesystem::read_symlink(dir.Path(s_case.str_link)).string(), str_before);
        EXPECT_FALSE(std::filesystem::is_symlink(dir.Path(s_case.pstr_target)));
        EXPECT_TRUE(ReadFile(dir.Path(s_case.pstr_target)) == str_db);
    }
    std::set<std::string> s_expect = {"chain.db",   "dangling.db", "direct.db", "far.db",   "link.db",
                                      "missing.db", "src.csv",     "sub",       "target.db"};
    for (int i = 1; i <= 40; i++)
        s_expect.insert("c" + std::to_string(i));
    EXPECT_EQ(Listing(dir.path), s_expect);
    EXPECT_EQ(Listing(dir.Path("sub")), (std::set<std::string>{"inner.db", "link.db"}));
}

TEST(Faults, ReplacedOutputKeepsOwnerGroupAndMode) {
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    /* A new output gets what a newly created file gets: 0666 less the umask. */
    RunResult r = RunShell("umask 027; " + Shell({"src.csv", "new.db"}, ""), dir.path);
    EXPECT_EQ(r.status, 0);
    struct stat s_stat;
    ASSERT_EQ(stat(dir.Path("new.db").c_str(), &s_stat), 0);
    EXPECT_EQ(s_stat.st_mode & 07777, 0640u);

    /* An existing output keeps its mode, and its owner and group where the
     * process may give them: root gives any. A second hard link keeps the
     * old bytes, since the name is replaced, not the file's content. */
    WriteFile(dir.Path("old.db"), k_old);
    ASSERT_EQ(chmod(dir.Path("old.db").c_str(), 0604), 0);
    const bool b_root = geteuid() == 0;
    const uid_t i_uid = b_root ? 1234 : geteuid();
    const gid_t i_gid = b_root ? 5678 : getegid();
    ASSERT_EQ(chown(dir.Path("old.db").c_str(), i_uid, i_gid), 0);
    ASSERT_EQ(link(dir.Path("old.db").c_str(), dir.Path("hard.db").c_str()), 0);
    ASSERT_EQ(stat(dir.Path("old.db").c_str(), &s_stat), 0);
    const ino_t i_old_inode = s_stat.st_ino;
    r = RunCompiler({"src.csv", "old.db"}, dir.path);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(stat(dir.Path("old.db").c_str(), &s_stat), 0);
    EXPECT_NE(s_stat.st_ino, i_old_inode);
    EXPECT_EQ(s_stat.st_mode & 07777, 0604u);
    EXPECT_EQ(s_stat.st_uid, i_uid);
    EXPECT_EQ(s_stat.st_gid, i_gid);
    EXPECT_EQ(ReadFile(dir.Path("old.db")).size(), DatabaseSize(3));
    EXPECT_EQ(ReadFile(dir.Path("hard.db")), k_old);
}

/* ---- Standard output that fails --------------------------------------------- */

TEST(Faults, FailedStandardOutputRepeatsTheFirstErrorOnStandardError) {
    /* On a full device or a closed descriptor the listing and the error
     * lines are lost: standard error says so, repeats the first error line,
     * and says whether the database was written. The status is never 0. */
    TempDir dir;
    DeviceName s_full("/dev/full");
    ASSERT_FALSE(s_full.path.empty()) << "/dev/full is no character device on this machine";
    WriteFile(dir.Path("src.csv"), k_good);
    WriteFile(dir.Path("bad.csv"), "1,2\n");
    const std::string str_full = "qelasm_compiler: cannot write standard output: No space left on device\n";
    const std::string str_closed = "qelasm_compiler: cannot write standard output: Bad file descriptor\n";
    const std::string str_written = "qelasm_compiler: the database was written to out.db\n";
    const std::string str_not_written = "qelasm_compiler: no database was written\n";
    const std::string str_long(256, 'n');
    struct Case {
        const char *pstr_what;
        std::vector<std::string> v_args;
        bool b_closed;
        int i_status;
        std::string str_err;
    } s_cases[] = {
        {"good compile", {"src.csv", "out.db"}, false, 2, str_full + str_written},
        {"good compile, closed", {"src.csv", "out.db"}, true, 2, str_closed + str_written},
        {"table error",
         {"bad.csv", "out.db"},
         false,
         1,
         str_full + "  Compile Error[0000]: Missing Column : 3\n" + str_not_written},
        {"missing source",
         {"none.csv", "out.db"},
         true,
         1,
         str_closed + "  Compile Error : Cannot Open Source File : none.csv : No such file or directory\n" +
             str_not_written},
        {"output error",
         {"src.csv", "nodir/out.db"},
         false,
         2,
         str_full +
             "  Compile Error : Cannot Create Output File : nodir/out.db : No such file or directory\n" +
             str_not_written},
        {"output is the source",
         {"src.csv", "src.csv"},
         false,
         2,
         str_full + "  Compile Error : Output File Is The Source File : src.csv\n" + str_not_written},
        {"name too long",
         {str_long, "out.db"},
         false,
         1,
         str_full + "  Compile Error : File Name Too Long : " + str_long + "\n" + str_not_written},
        {"help", {"--help"}, false, 2, str_full},
        {"version", {"--version"}, true, 2, str_closed},
        {"usage", {}, false, 1, str_full},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_what);
        RunResult r =
            RunShell(Shell(s_case.v_args, s_case.b_closed ? ">&-" : "> '" + s_full.path + "'"), dir.path);
        EXPECT_EQ(r.status, s_case.i_status);
        EXPECT_EQ(r.err, s_case.str_err);
        EXPECT_EQ(r.out, "");
        if (s_case.str_err.find(str_written) != std::string::npos) {
            EXPECT_EQ(ReadFile(dir.Path("out.db")).size(), DatabaseSize(3));
            std::filesystem::remove(dir.Path("out.db"));
        }
        EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"bad.csv", "src.csv"}));
    }
}

TEST(Faults, ClosedPipeOnStandardOutputStillWritesTheDatabase) {
    /* As in `qelasm_compiler t.csv out.db | head -1` once head has gone: the
     * pipe has no reader from the start, so every write to standard output
     * fails. SIGPIPE must not end the compiler before the database is
     * written. */
    TempDir dir, logs;
    WriteFile(dir.Path("src.csv"), k_good);
    int fd_pipe[2];
    ASSERT_EQ(pipe(fd_pipe), 0);
    close(fd_pipe[0]);
    Launch s_launch;
    s_launch.v_args = {"src.csv", "out.db"};
    s_launch.str_cwd = dir.path;
    s_launch.fd_stdout = fd_pipe[1];
    s_launch.str_stderr_path = logs.Path("err");
    pid_t i_pid = Start(s_launch);
    close(fd_pipe[1]);
    EXPECT_EQ(Wait(i_pid), 2);
    EXPECT_EQ(ReadFile(logs.Path("err")), "qelasm_compiler: cannot write standard output: Broken pipe\n"
                                          "qelasm_compiler: the database was written to out.db\n");
    EXPECT_EQ(ReadFile(dir.Path("out.db")).size(), DatabaseSize(3));
    EXPECT_EQ(ReaderCheck(ReadFile(dir.Path("out.db"))), QEL64_DBREADER_OK);
}

/* ---- Fatal signals ----------------------------------------------------------- */

/* A number for a ptrace argument, which the call takes as a pointer. */
void *PtraceArg(unsigned long long i_value) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(i_value));
}

/* How the compiler's temporary file's name starts (beside the output). */
const std::string k_temp_prefix = ".qel64db.";

bool IsTempName(const std::string &str_name) {
    return str_name.rfind(k_temp_prefix, 0) == 0;
}

/* Where a traced compiler is held with its temporary file in place: at the
 * entry of its first write into the file, or of the rename that puts the
 * file in the output's place. */
enum class Hold { FirstWrite, Rename };

/* The NUL-terminated string at i_addr in the stopped tracee i_pid. */
std::string TraceeString(pid_t i_pid, unsigned long long i_addr) {
    std::string str_text;
    while (str_text.size() <= PATH_MAX) {
        errno = 0;
        long i_word = ptrace(PTRACE_PEEKDATA, i_pid, PtraceArg(i_addr + str_text.size()), nullptr);
        if (errno != 0)
            break;
        for (size_t i = 0; i < sizeof i_word; i++) {
            char c_byte = static_cast<char>((static_cast<unsigned long>(i_word) >> (8 * i)) & 0xFF);
            if (c_byte == '\0')
                return str_text;
            str_text += c_byte;
        }
    }
    return str_text;
}

bool IsWriteTo(const struct __ptrace_syscall_info &s_info, int fd_temp) {
    const unsigned long long i_nr = s_info.entry.nr;
    return (i_nr == SYS_write || i_nr == SYS_writev || i_nr == SYS_pwrite64 || i_nr == SYS_pwritev ||
            i_nr == SYS_pwritev2) &&
           s_info.entry.args[0] == static_cast<unsigned long long>(fd_temp);
}

bool IsRename(const struct __ptrace_syscall_info &s_info) {
    const unsigned long long i_nr = s_info.entry.nr;
#ifdef SYS_rename
    if (i_nr == SYS_rename)
        return true;
#endif
    return i_nr == SYS_renameat || i_nr == SYS_renameat2;
}

/* Starts the compiler traced, follows its system calls and holds it in a
 * ptrace stop at the entry of the call e_hold, after the openat that
 * created its temporary file (IsTempName). Returns the
 * held child, which the caller sends its signal and detaches, or -1 with
 * the reason in *pstr_why. A compile that ends before the point is -1. */
pid_t StartAndHold(Launch s_launch, Hold e_hold, std::string *pstr_why) {
    s_launch.b_traced = true;
    pid_t i_pid = Start(s_launch);
    int i_wait = 0;
    if (i_pid < 0 || waitpid(i_pid, &i_wait, 0) != i_pid || !WIFSTOPPED(i_wait)) {
        *pstr_why = WIFEXITED(i_wait) && WEXITSTATUS(i_wait) == k_untraceable
                        ? "ptrace(PTRACE_TRACEME) is refused here"
                        : "the traced compiler did not stop at its exec";
        return -1;
    }
    /* Exec stops are events, system-call stops SIGTRAP | 0x80; any other
     * stop is a signal for the compiler, passed on. The child dies with the
     * test process. */
    if (ptrace(PTRACE_SETOPTIONS, i_pid, nullptr,
               PtraceArg(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
        *pstr_why = std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
        kill(i_pid, SIGKILL);
        Wait(i_pid);
        return -1;
    }
    bool b_creating = false;
    int fd_temp = -1;
    int i_pass_signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, i_pid, nullptr, PtraceArg(static_cast<unsigned>(i_pass_signal))) != 0)
            break;
        i_pass_signal = 0;
        while (waitpid(i_pid, &i_wait, 0) < 0 && errno == EINTR) {
        }
        if (!WIFSTOPPED(i_wait)) {
            *pstr_why = "the compiler ended (status " + std::to_string(i_wait) + ") before the hold";
            return -1;
        }
        if (WSTOPSIG(i_wait) != (SIGTRAP | 0x80)) {
            if ((i_wait >> 16) == 0)
                i_pass_signal = WSTOPSIG(i_wait);
            continue;
        }
        struct __ptrace_syscall_info s_info = {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, i_pid, PtraceArg(sizeof s_info), &s_info) <= 0)
            break;
        if (s_info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            if (fd_temp < 0 && s_info.entry.nr == SYS_openat) {
                const std::string str_path = TraceeString(i_pid, s_info.entry.args[1]);
                b_creating = IsTempName(std::filesystem::path(str_path).filename().string());
            } else if (fd_temp >= 0 &&
                       (e_hold == Hold::Rename ? IsRename(s_info) : IsWriteTo(s_info, fd_temp))) {
                return i_pid;
            }
        } else if (s_info.op == PTRACE_SYSCALL_INFO_EXIT && b_creating) {
            b_creating = false;
            if (!s_info.exit.is_error)
                fd_temp = static_cast<int>(s_info.exit.rval);
        }
    }
    *pstr_why = std::string("ptrace: ") + std::strerror(errno);
    kill(i_pid, SIGKILL);
    Wait(i_pid);
    return -1;
}

TEST(Faults, FatalSignalsRemoveTheTemporaryFile) {
    /* The compiler is held (under ptrace) at a known point with its
     * temporary file in place, given the signal and let go. At its first
     * write into the file it dies of the signal, the old database stays and
     * no temporary file is left. At the rename the signal is blocked while
     * the name changes hands: the rename completes, then the signal ends
     * the compiler, and the new database is in place. A signal that was
     * ignored when the compiler started (as under nohup) stays ignored, and
     * the compile completes. */
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    ASSERT_EQ(RunCompiler({"src.csv", "direct.db"}, dir.path).status, 0);
    const std::string str_db = ReadFile(dir.Path("direct.db"));
    ASSERT_EQ(str_db.size(), DatabaseSize(3));
    std::filesystem::remove(dir.Path("direct.db"));
    struct Case {
        int i_signal;
        Hold e_hold;
        bool b_ignored;
        int i_status;
        const std::string &str_result; /* out.db afterwards */
    } s_cases[] = {
        {SIGINT, Hold::FirstWrite, false, 128 + SIGINT, k_old},
        {SIGTERM, Hold::FirstWrite, false, 128 + SIGTERM, k_old},
        {SIGHUP, Hold::FirstWrite, false, 128 + SIGHUP, k_old},
        {SIGINT, Hold::Rename, false, 128 + SIGINT, str_db},
        {SIGTERM, Hold::Rename, false, 128 + SIGTERM, str_db},
        {SIGHUP, Hold::Rename, false, 128 + SIGHUP, str_db},
        {SIGHUP, Hold::FirstWrite, true, 0, str_db},
        {SIGHUP, Hold::Rename, true, 0, str_db},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(strsignal(s_case.i_signal) +
                     std::string(s_case.e_hold == Hold::Rename ? " at the rename" : " at the first write") +
                     (s_case.b_ignored ? ", ignored" : ""));
        WriteFile(dir.Path("out.db"), k_old);
        Launch s_launch;
        s_launch.v_args = {"src.csv", "out.db"};
        s_launch.str_cwd = dir.path;
        if (s_case.b_ignored)
            s_launch.v_ignored = {s_case.i_signal};
        std::string str_why;
        pid_t i_pid = StartAndHold(s_launch, s_case.e_hold, &str_why);
        if (i_pid < 0 && str_why.rfind("ptrace(PTRACE_TRACEME)", 0) == 0)
            GTEST_SKIP() << str_why;
        ASSERT_GT(i_pid, 0) << str_why;
        size_t i_temps = 0;
        for (const std::string &str_name : Listing(dir.path))
            i_temps += IsTempName(str_name) ? 1 : 0;
        EXPECT_EQ(i_temps, 1u) << "the held compiler has no temporary file";
        /* The signal waits while the child is held, and comes as it goes on. */
        kill(i_pid, s_case.i_signal);
        ASSERT_EQ(ptrace(PTRACE_DETACH, i_pid, nullptr, nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(Wait(i_pid), s_case.i_status);
        EXPECT_TRUE(ReadFile(dir.Path("out.db")) == s_case.str_result)
            << ReadFile(dir.Path("out.db")).size() << " bytes";
        EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"out.db", "src.csv"}));
    }
}

/* ---- A good database survives every failure -------------------------------- */

TEST(Faults, GoodDatabaseSurvivesEveryFailedCompile) {
    TempDir dir;
    WriteFile(dir.Path("good.csv"), k_good);
    ASSERT_EQ(RunCompiler({"good.csv", "out.db"}, dir.path).status, 0);
    const std::string str_db = ReadFile(dir.Path("out.db"));
    ASSERT_EQ(ReaderCheck(str_db), QEL64_DBREADER_OK);
    ASSERT_EQ(symlink("out.db", dir.Path("link.db").c_str()), 0);
    struct stat s_stat;
    ASSERT_EQ(stat(dir.Path("out.db").c_str(), &s_stat), 0);
    const ino_t i_inode = s_stat.st_ino;
    std::filesystem::create_directory(dir.Path("srcdir"));

    const std::string str_long(256, 's');
    struct Case {
        const char *pstr_what;
        std::string str_source; /* written to bad.csv unless empty */
        std::string str_name;   /* source name given */
        int i_status;
    } s_cases[] = {
        {"method keyword", k_nop + "\n" + WithColumn(k_push5, 18, "Z") + "\n", "bad.csv", 1},
        {"size keyword", WithColumn(k_push5, 17, "vv") + "\n", "bad.csv", 1},
        {"missing column", "1,0,0,1,90,0,0,-1,-1,-1\n", "bad.csv", 1},
        {"blank line", k_nop + "\n\n", "bad.csv", 1},
        {"high byte", WithColumn(k_nop, 13, "\xe6\x97\xa5") + "\n", "bad.csv", 1},
        {"511-character line", Pad(k_nop, 511) + "\n", "bad.csv", 1},
        {"missing source", "", "none.csv", 1},
        {"directory source", "", "srcdir", 1},
        {"name too long", "", str_long, 1},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_what);
        if (!s_case.str_source.empty())
            WriteFile(dir.Path("bad.csv"), s_case.str_source);
        std::set<std::string> s_before = Listing(dir.path);
        for (const char *pstr_output : {"out.db", "link.db"}) {
            RunResult r = RunCompiler({s_case.str_name, pstr_output}, dir.path);
            EXPECT_EQ(r.status, s_case.i_status);
            EXPECT_NE(r.out.find("  Compile Error"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Complete CSV File Compile!"), std::string::npos);
            EXPECT_TRUE(ReadFile(dir.Path("out.db")) == str_db) << "database changed";
            ASSERT_EQ(stat(dir.Path("out.db").c_str(), &s_stat), 0);
            EXPECT_EQ(s_stat.st_ino, i_inode) << "database replaced";
            EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("link.db")));
            EXPECT_EQ(Listing(dir.path), s_before);
        }
    }
}

/* ---- A source that changes between the two passes -------------------------- */

/* A stream whose bytes are str_pass[0] up to the first rewind and str_pass[1]
 * after it; a read in pass i_fail_pass fails with EIO. */
struct ChangingSource {
    std::string str_pass[2];
    int i_fail_pass = -1;
    int i_pass = 0;
    size_t i_pos = 0;
};

ssize_t ChangingRead(void *p_cookie, char *pstr_buf, size_t i_size) {
    auto *s_src = static_cast<ChangingSource *>(p_cookie);
    if (s_src->i_pass == s_src->i_fail_pass) {
        errno = EIO;
        return -1;
    }
    const std::string &str_now = s_src->str_pass[std::min(s_src->i_pass, 1)];
    size_t i_count = std::min(i_size, str_now.size() - std::min(s_src->i_pos, str_now.size()));
    std::memcpy(pstr_buf, str_now.data() + s_src->i_pos, i_count);
    s_src->i_pos += i_count;
    return static_cast<ssize_t>(i_count);
}

int ChangingSeek(void *p_cookie, off64_t *pi_offset, int i_whence) {
    auto *s_src = static_cast<ChangingSource *>(p_cookie);
    if (i_whence != SEEK_SET || *pi_offset != 0) {
        errno = EINVAL;
        return -1;
    }
    s_src->i_pass++;
    s_src->i_pos = 0;
    return 0;
}

struct StreamResult {
    int i_result;
    bool b_records;
    int i_csvlines;
    std::string str_out;
};

/* Runs Phase 1 and Phase 2 over an open stream, named str_name in the error
 * lines, with standard output caught in a temporary file; closes fp_src. */
StreamResult CompileInProcess(FILE *fp_src, const char *str_name) {
    StreamResult s_res = {};
    if (fp_src == nullptr)
        return s_res;
    std::fflush(stdout);
    FILE *fp_out = std::tmpfile();
    int i_saved = dup(STDOUT_FILENO);
    dup2(fileno(fp_out), STDOUT_FILENO);
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    s_res.i_result =
        Qel64_Intel64_CsvCompiler_CompileStream(fp_src, str_name, &p_dbrec, &s_res.i_csvlines, i_hash_start);
    std::fflush(stdout);
    dup2(i_saved, STDOUT_FILENO);
    close(i_saved);
    std::fclose(fp_src);
    s_res.b_records = p_dbrec != nullptr;
    std::free(p_dbrec);
    std::rewind(fp_out);
    char str_buf[4096];
    size_t i_got;
    while ((i_got = std::fread(str_buf, 1, sizeof str_buf, fp_out)) > 0)
        s_res.str_out.append(str_buf, i_got);
    std::fclose(fp_out);
    return s_res;
}

StreamResult CompileChanging(ChangingSource *s_src) {
    cookie_io_functions_t s_io = {ChangingRead, nullptr, ChangingSeek, nullptr};
    return CompileInProcess(fopencookie(s_src, "r", s_io), "grow.csv");
}

TEST(Faults, SourceChangesBetweenThePasses) {
    const std::string str_changed = "  Compile Error : Source Changed While Reading\n";
    const std::string str_eio = "  Compile Error : Cannot Read Source File : grow.csv : Input/output error\n";
    struct Case {
        const char *pstr_what;
        std::string str_first, str_second;
        int i_fail_pass;
        std::string str_out;
    } s_cases[] = {
        {"grows by a line", k_nop + "\n", k_nop + "\n" + k_push5 + "\n", -1,
         " CSV Data Lines = 1\n" + str_changed},
        {"grows by a long line", k_good, k_good + Pad(k_nop, 600) + "\n", -1,
         " CSV Data Lines = 3\n" + str_changed},
        {"comment turns into data", k_nop + "\n#" + k_push5 + "\n", k_nop + "\n" + k_push5 + "\n", -1,
         " CSV Data Lines = 1\n" + str_changed},
        {"shrinks", k_good, k_nop + "\n", -1, " CSV Data Lines = 3\n" + str_changed},
        {"empties", k_good, "", -1, " CSV Data Lines = 3\n" + str_changed},
        {"read error in pass 1", k_good, k_good, 0, str_eio},
        {"read error in pass 2", k_good, k_good, 1, " CSV Data Lines = 3\n" + str_eio},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_what);
        ChangingSource s_src;
        s_src.str_pass[0] = s_case.str_first;
        s_src.str_pass[1] = s_case.str_second;
        s_src.i_fail_pass = s_case.i_fail_pass;
        StreamResult s_res = CompileChanging(&s_src);
        EXPECT_EQ(s_res.i_result, QEL64_COMPILE_ERR_INPUT);
        EXPECT_FALSE(s_res.b_records);
        EXPECT_EQ(s_res.str_out, s_case.str_out);
    }
    /* The same bytes twice compile; the stream is really read twice. */
    ChangingSource s_src;
    s_src.str_pass[0] = s_src.str_pass[1] = k_good;
    StreamResult s_res = CompileChanging(&s_src);
    EXPECT_EQ(s_res.i_result, QEL64_COMPILE_OK);
    EXPECT_TRUE(s_res.b_records);
    EXPECT_EQ(s_res.i_csvlines, 3);
    EXPECT_EQ(s_res.str_out, k_good_run.substr(k_phase1.size()));
    EXPECT_EQ(s_src.i_pass, 1);
}

/* A stream of i_left newlines, each a blank data line, served from one
 * block so that 2^31 of them need no file. */
ssize_t NewlinesRead(void *p_cookie, char *pstr_buf, size_t i_size) {
    auto *pi_left = static_cast<long long *>(p_cookie);
    size_t i_count = static_cast<size_t>(std::min<long long>(*pi_left, static_cast<long long>(i_size)));
    std::memset(pstr_buf, '\n', i_count);
    *pi_left -= static_cast<long long>(i_count);
    return static_cast<ssize_t>(i_count);
}

#if defined(__SANITIZE_ADDRESS__)
#define QEL64_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL64_TEST_SANITIZED 1
#endif
#endif

TEST(Faults, MoreDataLinesThanRecordIndexesAreRefusedByName) {
    /* INT_MAX data lines: one more than an int index can name with a spare
     * record. The count pass reads all 2^31 - 1 lines, some 20 s in a
     * release build, several times that under the sanitizers. */
#ifdef QEL64_TEST_SANITIZED
    GTEST_SKIP() << "2^31 lines take minutes under the sanitizers";
#endif
    long long i_left = INT_MAX;
    cookie_io_functions_t s_io = {NewlinesRead, nullptr, nullptr, nullptr};
    StreamResult s_res = CompileInProcess(fopencookie(&i_left, "r", s_io), "blank.csv");
    EXPECT_EQ(s_res.i_result, QEL64_COMPILE_ERR_INPUT);
    EXPECT_FALSE(s_res.b_records);
    EXPECT_EQ(s_res.str_out, "  Compile Error : Too Many Data Lines : blank.csv : at most 2147483646\n");
    EXPECT_EQ(i_left, 0);
}

/* The variable that makes a run of this program the limited child of
 * LinkerMemoryCannotBeAllocated, naming the file it reports to. */
const char k_linker_child_log[] = "QEL64_TEST_LINKER_CHILD_LOG";

/* The limited child's work: the record array of n forms fits under an
 * address-space limit of what the process maps so far plus the array and
 * 2 MiB; the linker's work arrays (12 bytes a record) do not. */
int CompileUnderTheLimit(int n, const char *pstr_log) {
    std::string str_source = NopTable(n);
    FILE *fp_src = fmemopen(str_source.data(), str_source.size(), "r");
    long i_pages = 0;
    FILE *fp_statm = std::fopen("/proc/self/statm", "r");
    if (fp_src == nullptr || fp_statm == nullptr || std::fscanf(fp_statm, "%ld", &i_pages) != 1)
        return 126;
    std::fclose(fp_statm);
    rlimit s_limit;
    s_limit.rlim_cur = s_limit.rlim_max = static_cast<rlim_t>(i_pages) * static_cast<rlim_t>(getpagesize()) +
                                          71 * static_cast<rlim_t>(n + 1) + (2 << 20);
    if (setrlimit(RLIMIT_AS, &s_limit) != 0)
        return 126;
    StreamResult s_res = CompileInProcess(fp_src, "many.csv");
    FILE *fp_log = std::fopen(pstr_log, "w");
    if (fp_log == nullptr)
        return 126;
    std::fprintf(fp_log, "%d %d\n%s", s_res.i_result, s_res.b_records ? 1 : 0, s_res.str_out.c_str());
    std::fclose(fp_log);
    return 0;
}

TEST(Faults, LinkerMemoryCannotBeAllocated) {
    /* The limit is set in a child, so that the test process keeps its own
     * memory; it reports through a file. The child is a fresh run of this
     * program with this test alone (k_linker_child_log set): a forked copy
     * would inherit the heap of the tests run before it in the same
     * process, whose free blocks can hold the linker's arrays without new
     * address space. */
#ifdef QEL64_TEST_SANITIZED
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#endif
    const int n = 1000000;
    if (const char *pstr_log = std::getenv(k_linker_child_log))
        _exit(CompileUnderTheLimit(n, pstr_log));
    TempDir logs;
    const std::string str_log = logs.Path("out"), str_console = logs.Path("console");
    pid_t i_child = ForkRun([&] {
        int fd_console = open(str_console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd_console < 0 || dup2(fd_console, 1) < 0 || dup2(fd_console, 2) < 0 ||
            setenv(k_linker_child_log, str_log.c_str(), 1) != 0)
            return 126;
        execl("/proc/self/exe", "qel64_tests", "--gtest_filter=Faults.LinkerMemoryCannotBeAllocated",
              nullptr);
        return 127;
    });
    ASSERT_GE(i_child, 0);
    ASSERT_EQ(Wait(i_child), 0) << ReadFile(str_console);
    EXPECT_EQ(ReadFile(str_log), "1 0\n CSV Data Lines = 1000000\n" + k_phase2 +
                                     "  Compile Error : Cannot Allocate Linker Memory : 1000000 records\n");
}

/* ---- Line lengths, NUL bytes and line ends ---------------------------------- */

struct LineCase {
    const char *pstr_what;
    std::string str_source;
    int i_lines;                      /* the count line's number */
    std::vector<std::string> v_names; /* mnemonics of a good compile */
    std::vector<int> v_restrict;      /* w_restrict of each record */
    std::string str_error;            /* error lines of a refused one */
};

/* The two lines of a missing column, with the cause the second one names
 * (pstr_hint) or none. */
std::string MissingColumn(int i_num, int i_column, int i_line, const char *pstr_hint = nullptr) {
    char str_buf[200];
    std::snprintf(
        str_buf, sizeof str_buf,
        "  Compile Error[%04d]: Missing Column : %d\n  Compile Error : src.csv:%d: data line %d%s%s\n", i_num,
        i_column, i_line, i_num, pstr_hint != nullptr ? " : " : "", pstr_hint != nullptr ? pstr_hint : "");
    return str_buf;
}

const char k_rest[] = "rest of a line longer than 510 characters";
const char k_blank[] = "blank line (use # for comments)";

void RunLineCases(const std::vector<LineCase> &v_cases) {
    for (const LineCase &s_case : v_cases) {
        SCOPED_TRACE(s_case.pstr_what);
        TempDir dir;
        WriteFile(dir.Path("src.csv"), s_case.str_source);
        RunResult r = RunCompiler({"src.csv", "out.db"}, dir.path);
        const std::string str_count = k_phase1 + " CSV Data Lines = " + std::to_string(s_case.i_lines) + "\n";
        if (!s_case.str_error.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, str_count + s_case.str_error);
            EXPECT_FALSE(FileExists(dir.Path("out.db")));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.substr(0, str_count.size()), str_count);
        std::string str_db = ReadFile(dir.Path("out.db"));
        ASSERT_EQ(str_db.size(), 315 + 71 * s_case.v_names.size());
        EXPECT_EQ(ReaderCheck(str_db), QEL64_DBREADER_OK);
        for (size_t k = 0; k < s_case.v_names.size(); k++) {
            EXPECT_EQ(I32At(str_db, RecordAt(static_cast<int>(k))), static_cast<int>(k));
            EXPECT_EQ(Mnemonic(str_db, static_cast<int>(k)), s_case.v_names[k]) << "record " << k;
            EXPECT_EQ(U16At(str_db, RecordAt(static_cast<int>(k)) + 60),
                      static_cast<unsigned>(s_case.v_restrict[k]))
                << "record " << k;
        }
    }
}

TEST(Faults, LongDataAndCommentLines) {
    /* A line of k characters is read in k / 511 + 1 pieces; each piece is a
     * data line unless its first byte is '#', and carries the number of the
     * line it is part of. */
    const std::string str_comment = "#" + std::string(509, 'c');
    RunLineCases({
        {"data line of 510", Pad(k_nop, 510) + "\n", 1, {"nop"}, {0}, ""},
        {"data line of 511: the newline alone is a second data line",
         Pad(k_nop, 511) + "\n",
         2,
         {},
         {},
         MissingColumn(1, 2, 1, k_rest)},
        {"data line of 512 ending in '#'",
         Pad(k_nop, 511) + "#\n" + k_push20 + "\n",
         2,
         {"nop", "push"},
         {0, 1},
         ""},
        {"data line of 512 ending in a letter",
         Pad(k_nop, 511) + "a\n",
         2,
         {},
         {},
         MissingColumn(1, 2, 1, k_rest)},
        {"data line of 1024 in three pieces",
         Pad(k_nop, 511) + Pad(k_push5, 511) + "#z\n" + k_push20 + "\n",
         3,
         {"nop", "push", "push"},
         {0, 1, 1},
         ""},
        {"error after a 1024 line points at line 2",
         Pad(k_nop, 511) + Pad(k_push5, 511) + "#z\n" + "1,2\n",
         3,
         {},
         {},
         MissingColumn(2, 3, 2)},
        {"comment line of 510", str_comment + "\n" + k_nop + "\n", 1, {"nop"}, {0}, ""},
        {"comment line of 511: its newline is a data line",
         str_comment + "c\n" + k_nop + "\n",
         2,
         {},
         {},
         MissingColumn(0, 2, 1, k_rest)},
        {"comment line of 512 ending in '#'", str_comment + "c#\n" + k_nop + "\n", 1, {"nop"}, {0}, ""},
        {"comment line of 1024 with a data piece",
         str_comment + "c" + Pad(k_push20, 511) + "#c\n" + k_nop + "\n",
         2,
         {"push", "nop"},
         {1, 0},
         ""},
    });
}

TEST(Faults, NulBytesAndLineEnds) {
    const std::string str_d64 = k_nop.substr(0, k_nop.size() - 3) + "d64"; /* column 24 ends the line */
    RunLineCases({
        /* A line ends at its first zero byte; the count still goes by newlines. */
        {"NUL ends column 24",
         str_d64 + std::string("\0,x,y\n", 6) + k_nop + "\n",
         2,
         {"nop", "nop"},
         {1, 0},
         ""},
        {"NUL inside the mnemonic",
         std::string("1,0,0,1,90,0,0,-1,-1,-1,0,0,NO\0P,0,0\n", 37),
         1,
         {},
         {},
         MissingColumn(0, 14, 1)},
        {"NUL starts a line", k_nop + "\n" + std::string("\0#,1\n", 5), 2, {}, {}, MissingColumn(1, 1, 2)},
        {"NUL alone", std::string("\0", 1), 1, {}, {}, MissingColumn(0, 1, 1)},
        /* A carriage return is part of the line: "d64\r" is no restriction. */
        {"CRLF", str_d64 + "\r\n" + k_push20 + "\r\n", 2, {"nop", "push"}, {0, 1}, ""},
        {"CR only: one line", str_d64 + "\r" + k_push20 + "\r" + k_push5 + "\r", 1, {"nop"}, {0}, ""},
        {"CR only over 511 bytes: pieces of 511",
         k_nop + "\r" + std::string(511 - k_nop.size() - 1, 'y') + k_push20 + "\r",
         2,
         {"nop", "push"},
         {0, 1},
         ""},
        {"last line without newline", k_nop + "\n" + str_d64, 2, {"nop", "nop"}, {0, 1}, ""},
        {"last line without newline after CRLF", k_nop + "\r\n" + k_push20, 2, {"nop", "push"}, {0, 1}, ""},
        {"blank line among data", k_nop + "\n\n" + k_nop + "\n", 3, {}, {}, MissingColumn(1, 2, 2, k_blank)},
        {"extra newline ending the file", k_nop + "\n\n", 2, {}, {}, MissingColumn(1, 2, 2, k_blank)},
        {"byte-order mark before the first comment",
         "\xEF\xBB\xBF# table\n" + k_nop + "\n",
         2,
         {},
         {},
         MissingColumn(0, 2, 1, "UTF-8 byte-order mark at the start of the line")},
    });
}

/* ---- Physical line numbers past 2^31 ----------------------------------------- */

TEST(Faults, PhysicalLineNumbersPastTwoToThe31) {
    /* A source of 2^31 comment lines is 4 GB; the reader's line number is
     * started just below the int limit instead, over a small stream. */
    char str_source[] = "#a\n#b\nc\n";
    FILE *fp_src = fmemopen(str_source, sizeof str_source - 1, "r");
    ASSERT_NE(fp_src, nullptr);
    auto p_reader = std::make_unique<Qel64_Intel64_LineReader>();
    Qel64_Intel64_LineReader_Init(p_reader.get(), fp_src);
    p_reader->i_physline = INT_MAX;
    const char *pstr_line = nullptr;
    for (long long i_expect : {2147483647LL, 2147483648LL, 2147483649LL}) {
        ASSERT_GT(Qel64_Intel64_LineReader_Next(p_reader.get(), &pstr_line), 0);
        EXPECT_EQ(static_cast<long long>(p_reader->i_lineno), i_expect);
    }
    EXPECT_EQ(Qel64_Intel64_LineReader_Next(p_reader.get(), &pstr_line), 0);
    Qel64_Intel64_LineReader_End(p_reader.get()); /* frees the block Init allocated */
    std::fclose(fp_src);
}

/* ---- File names at the length limit ----------------------------------------- */

TEST(Faults, NamesOf255And256Characters) {
    TempDir dir;
    const std::string str_src255 = std::string(251, 's') + ".csv";
    const std::string str_out255 = std::string(252, 'o') + ".db";
    ASSERT_EQ(str_src255.size(), 255u);
    ASSERT_EQ(str_out255.size(), 255u);
    WriteFile(dir.Path(str_src255), k_good);
    RunResult r = RunCompiler({str_src255, str_out255}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k_good_run + k_complete);
    EXPECT_EQ(ReadFile(dir.Path(str_out255)).size(), 315u + 3 * 71);

    /* 256 characters are refused before anything is opened, even where the
     * name would work: sub/ and 252 characters is a path that exists. */
    std::filesystem::create_directory(dir.Path("sub"));
    const std::string str_src256 = "sub/" + std::string(248, 's') + ".csv";
    const std::string str_out256 = "sub/" + std::string(249, 'o') + ".db";
    ASSERT_EQ(str_src256.size(), 256u);
    ASSERT_EQ(str_out256.size(), 256u);
    WriteFile(dir.Path(str_src256), k_good);
    WriteFile(dir.Path(str_out256), "old");
    struct Case {
        std::string str_source, str_output, str_refused;
    } s_cases[] = {
        {str_src256, "out.db", str_src256},
        {str_src255, str_out256, str_out256},
        {str_src256, str_out256, str_src256},
    };
    for (const Case &s_case : s_cases) {
        std::set<std::string> s_before = Listing(dir.path);
        r = RunCompiler({s_case.str_source, s_case.str_output}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "  Compile Error : File Name Too Long : " + s_case.str_refused + "\n");
        EXPECT_EQ(Listing(dir.path), s_before);
        EXPECT_EQ(ReadFile(dir.Path(str_out256)), "old");
        EXPECT_EQ(Listing(dir.Path("sub")).size(), 2u);
    }
}

} // namespace
