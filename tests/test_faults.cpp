/* test_faults.cpp - hostile input and hostile surroundings for the compiler:
 * sources that cannot be read or change between the passes, outputs that
 * cannot be written, awkward line lengths and line ends, record counts past
 * 16 bits and names at the length limit. Most cases run the real executable;
 * the changing source needs a stream whose contents differ after the rewind,
 * so it runs the driver in the test process. A failed compile must leave an
 * existing database byte for byte and inode for inode, and no stray file. */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbreader.h"
#include "test_support.h"

using namespace qel64test;

namespace {

const std::string k_phase1 = "[Phase 1] Reading CSV File\n";
const std::string k_phase2 = "[Phase 2] Optimize File Record\n";
const std::string k_complete = "Complete CSV File Compile!\n";
const std::string k_write_error = "  Compile Error : Record Write Error \n";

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

/* ---- Sources that cannot be read ------------------------------------------ */

void ExpectSourceRefused(const TempDir &dir, const char *pstr_source, const std::string &str_line) {
    std::set<std::string> s_before = Listing(dir.path);
    RunResult r = RunCompiler({pstr_source, "out.db"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, k_phase1 + str_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(dir.path), s_before);
}

TEST(Faults, SourceMissingOrADirectory) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path("srcdir"));
    ExpectSourceRefused(dir, "none.csv",
                        "  Compile Error : Cannot Open Source File : none.csv : No such file or directory\n");
    ExpectSourceRefused(dir, "srcdir",
                        "  Compile Error : Cannot Read Source File : srcdir : Is a directory\n");
    WriteFile(dir.Path("file"), k_good);
    ExpectSourceRefused(dir, "file/src.csv",
                        "  Compile Error : Cannot Open Source File : file/src.csv : Not a directory\n");
    /* A name is printed as text, never used as a format. */
    ExpectSourceRefused(
        dir, "%s%n%d.csv",
        "  Compile Error : Cannot Open Source File : %s%n%d.csv : No such file or directory\n");
}

TEST(Faults, FifoSourceCannotBeReadTwice) {
    /* The compiler refuses the FIFO without reading it, so the writer may
     * meet a closed pipe: that must be an error, not a signal. */
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.Path("src.fifo").c_str(), 0600), 0);
    /* The writer waits, at most 10 s, for the compiler to open the FIFO. */
    std::thread s_writer([&dir] {
        int i_fd = -1;
        for (int i_try = 0; i_fd < 0 && i_try < 1000; i_try++) {
            i_fd = open(dir.Path("src.fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (i_fd < 0)
                usleep(10000);
        }
        if (i_fd < 0)
            return;
        fcntl(i_fd, F_SETFL, 0);
        ssize_t i_written = write(i_fd, k_good.data(), k_good.size());
        (void)i_written;
        close(i_fd);
    });
    RunResult r = RunCompiler({"src.fifo", "out.db"}, dir.path);
    s_writer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              k_phase1 + "  Compile Error : Cannot Read Source File : src.fifo : Not a regular file\n");
    EXPECT_FALSE(FileExists(dir.Path("out.db")));
}

TEST(Faults, FifoSourceWithoutWriterIsRefusedAtOnce) {
    /* No process ever opens the FIFO for writing: the refusal must not wait
     * for one. timeout(1) ends a blocked compiler with status 124. */
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.Path("src.fifo").c_str(), 0600), 0);
    RunResult r =
        qel64test::Run({"/usr/bin/timeout", "10", QEL64_COMPILER_EXE, "src.fifo", "out.db"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              k_phase1 + "  Compile Error : Cannot Read Source File : src.fifo : Not a regular file\n");
    EXPECT_FALSE(FileExists(dir.Path("out.db")));
}

TEST(Faults, SourceUnreadable) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 000";
    TempDir dir;
    WriteFile(dir.Path("locked.csv"), k_good);
    ASSERT_EQ(chmod(dir.Path("locked.csv").c_str(), 0), 0);
    ExpectSourceRefused(dir, "locked.csv",
                        "  Compile Error : Cannot Open Source File : locked.csv : Permission denied\n");
}

/* ---- Outputs that cannot be written --------------------------------------- */

TEST(Faults, OutputCannotBeCreated) {
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    std::filesystem::create_directory(dir.Path("outdir"));
    ASSERT_EQ(symlink("loop.db", dir.Path("loop.db").c_str()), 0);
    ASSERT_EQ(symlink("outdir", dir.Path("dirlink.db").c_str()), 0);
    struct Case {
        const char *pstr_output;
        const char *pstr_reason;
    } s_cases[] = {
        {"outdir", "Is a directory"},
        {"dirlink.db", "Is a directory"},
        {"loop.db", "Too many levels of symbolic links"},
        {"src.csv/out.db", "Not a directory"},
        {"nodir/out.db", "No such file or directory"},
        {"", "No such file or directory"},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_output);
        std::set<std::string> s_before = Listing(dir.path);
        RunResult r = RunCompiler({"src.csv", s_case.pstr_output}, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, k_good_run + "  Compile Error : Cannot Create Output File : " + s_case.pstr_output +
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

TEST(Faults, FullDiskReportsEachBlock) {
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    WriteFile(dir.Path("empty.csv"), "# no data lines\n");
    /* Header, records and table each fail; a table without records has no
     * record block to fail. */
    RunResult r = RunCompiler({"src.csv", "/dev/full"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, k_good_run + k_write_error + k_write_error + k_write_error);
    r = RunCompiler({"empty.csv", "/dev/full"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, k_phase1 + " CSV Data Lines = 0\n" + k_phase2 + k_write_error + k_write_error);
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"empty.csv", "src.csv"}));
}

TEST(Faults, FullStandardOutputIsNoSuccess) {
    /* The database is sound, but the listing was lost: that is said on
     * standard error and the status is no success. */
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    std::string command = std::string("exec '") + QEL64_COMPILER_EXE + "' src.csv out.db > /dev/full";
    RunResult r = qel64test::Run({"/bin/sh", "-c", command}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qelasm_compiler: cannot write standard output: No space left on device\n");
    EXPECT_EQ(ReadFile(dir.Path("out.db")).size(), 315u + 3u * 71u);
}

TEST(Faults, FullStandardOutputAfterAFailedCompileKeepsItsStatus) {
    /* The compile's own failure stays the status; the lost error line is
     * said on standard error. */
    TempDir dir;
    std::string command = std::string("exec '") + QEL64_COMPILER_EXE + "' missing.csv out.db > /dev/full";
    RunResult r = qel64test::Run({"/bin/sh", "-c", command}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelasm_compiler: cannot write standard output: No space left on device\n");
    EXPECT_FALSE(FileExists(dir.Path("out.db")));
}

TEST(Faults, DevNullAndSymlinkOutputs) {
    TempDir dir;
    WriteFile(dir.Path("src.csv"), k_good);
    RunResult r = RunCompiler({"src.csv", "/dev/null"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k_good_run + k_complete);
    struct stat s_stat;
    ASSERT_EQ(stat("/dev/null", &s_stat), 0);
    EXPECT_TRUE(S_ISCHR(s_stat.st_mode));

    ASSERT_EQ(RunCompiler({"src.csv", "direct.db"}, dir.path).status, 0);
    const std::string str_db = ReadFile(dir.Path("direct.db"));
    ASSERT_EQ(str_db.size(), 315u + 3 * 71);

    /* A link to an existing file, a dangling link, and a relative link in a
     * subfolder, which names its target from that subfolder. */
    std::filesystem::create_directory(dir.Path("sub"));
    WriteFile(dir.Path("target.db"), "junk");
    ASSERT_EQ(symlink("target.db", dir.Path("link.db").c_str()), 0);
    ASSERT_EQ(symlink("missing.db", dir.Path("dangling.db").c_str()), 0);
    ASSERT_EQ(symlink("inner.db", dir.Path("sub/link.db").c_str()), 0);
    struct Case {
        const char *pstr_link;
        const char *pstr_target;
    } s_cases[] = {{"link.db", "target.db"}, {"dangling.db", "missing.db"}, {"sub/link.db", "sub/inner.db"}};
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_link);
        std::string str_before;
        char str_link[256] = {};
        ASSERT_GT(readlink(dir.Path(s_case.pstr_link).c_str(), str_link, sizeof str_link - 1), 0);
        str_before = str_link;
        r = RunCompiler({"src.csv", s_case.pstr_link}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k_good_run + k_complete);
        EXPECT_TRUE(std::filesystem::is_symlink(dir.Path(s_case.pstr_link)));
        char str_after[256] = {};
        ASSERT_GT(readlink(dir.Path(s_case.pstr_link).c_str(), str_after, sizeof str_after - 1), 0);
        EXPECT_EQ(std::string(str_after), str_before);
        EXPECT_FALSE(std::filesystem::is_symlink(dir.Path(s_case.pstr_target)));
        EXPECT_TRUE(ReadFile(dir.Path(s_case.pstr_target)) == str_db);
    }
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"dangling.db", "direct.db", "link.db", "missing.db",
                                                        "src.csv", "sub", "target.db"}));
    EXPECT_EQ(Listing(dir.Path("sub")), (std::set<std::string>{"inner.db", "link.db"}));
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

/* Runs Phase 1 and Phase 2 over the changing source, with standard output
 * caught in a temporary file. */
StreamResult CompileChanging(ChangingSource *s_src) {
    StreamResult s_res = {};
    cookie_io_functions_t s_io = {ChangingRead, nullptr, ChangingSeek, nullptr};
    FILE *fp_src = fopencookie(s_src, "r", s_io);
    if (fp_src == nullptr)
        return s_res;
    std::fflush(stdout);
    FILE *fp_out = std::tmpfile();
    int i_saved = dup(STDOUT_FILENO);
    dup2(fileno(fp_out), STDOUT_FILENO);
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    s_res.i_result = Qel64_Intel64_CsvCompiler_CompileStream(fp_src, "grow.csv", &p_dbrec, &s_res.i_csvlines,
                                                             i_hash_start);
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

/* ---- Line lengths, NUL bytes and line ends ---------------------------------- */

struct LineCase {
    const char *pstr_what;
    std::string str_source;
    int i_lines;                      /* the count line's number */
    std::vector<std::string> v_names; /* mnemonics of a good compile */
    std::vector<int> v_restrict;      /* w_restrict of each record */
    std::string str_error;            /* error lines of a refused one */
};

std::string MissingColumn(int i_num, int i_column, int i_line) {
    char str_buf[160];
    std::snprintf(str_buf, sizeof str_buf,
                  "  Compile Error[%04d]: Missing Column : %d\n  Compile Error : src.csv:%d: data line %d\n",
                  i_num, i_column, i_line, i_num);
    return str_buf;
}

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
         MissingColumn(1, 2, 1)},
        {"data line of 512 ending in '#'",
         Pad(k_nop, 511) + "#\n" + k_push20 + "\n",
         2,
         {"nop", "push"},
         {0, 1},
         ""},
        {"data line of 512 ending in a letter", Pad(k_nop, 511) + "a\n", 2, {}, {}, MissingColumn(1, 2, 1)},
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
         MissingColumn(0, 2, 1)},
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
        {"blank line among data", k_nop + "\n\n" + k_nop + "\n", 3, {}, {}, MissingColumn(1, 2, 2)},
    });
}

/* ---- 65,536 and more records -------------------------------------------------- */

TEST(Faults, RecordCountWrapsWhileEveryRecordIsReachable) {
    for (int n : {65536, 65537}) {
        SCOPED_TRACE(n);
        TempDir dir;
        std::string str_source;
        for (int k = 0; k < n; k++)
            str_source += "1,0,0,1,90,0,0,-1,-1,-1,0,0,m" + std::to_string(k % 1009) + ",0,0,-,-,-,-,-,-,+," +
                          std::to_string(k % 13) + ",-,x\n";
        WriteFile(dir.Path("big.csv"), str_source);
        RunResult r = RunCompiler({"big.csv", "big.db"}, dir.path);
        ASSERT_EQ(r.status, 0);
        const std::string str_head = k_phase1 + " CSV Data Lines = " + std::to_string(n) + "\n" + k_phase2;
        EXPECT_EQ(r.out.substr(0, str_head.size()), str_head);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), n + 4);
        const std::string str_db = ReadFile(dir.Path("big.db"));
        ASSERT_EQ(str_db.size(), 315 + 71 * static_cast<size_t>(n));
        EXPECT_EQ(U16At(str_db, 37), static_cast<unsigned>(n % 65536));
        EXPECT_EQ(ReaderCheck(str_db), QEL64_DBREADER_OK);

        /* Walk every bucket from its table entry and every chain from its
         * head, by the file's own offsets: each record is met exactly once,
         * in the bucket of its hash, among forms of its own mnemonic. */
        const size_t i_table = RecordAt(n);
        std::vector<int> v_seen(static_cast<size_t>(n), 0);
        int i_heads = 0, i_forms = 0; /* bounds the walks on a broken file */
        for (int h = 0; h < 69; h++) {
            int i_head = I32At(str_db, i_table + 4 * static_cast<size_t>(h));
            while (i_head >= 0 && i_head < n && i_heads++ < n) {
                EXPECT_EQ(static_cast<unsigned char>(str_db[RecordAt(i_head) + 70]), h);
                const std::string str_name = Mnemonic(str_db, i_head);
                for (int i_form = i_head; i_form >= 0 && i_form < n && i_forms++ < n;
                     i_form = I32At(str_db, RecordAt(i_form) + 62)) {
                    v_seen[static_cast<size_t>(i_form)]++;
                    ASSERT_EQ(Mnemonic(str_db, i_form), str_name);
                }
                i_head = I32At(str_db, RecordAt(i_head) + 66);
            }
        }
        for (int k = 0; k < n; k++) {
            ASSERT_EQ(v_seen[static_cast<size_t>(k)], 1) << "record " << k;
            ASSERT_EQ(Mnemonic(str_db, k), "m" + std::to_string(k % 1009));
        }
    }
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
