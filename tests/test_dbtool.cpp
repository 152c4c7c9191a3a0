/* test_dbtool.cpp - the qelasm_dbtool commands: exact console output, exit
 * statuses, the dump --csv round trip through the real compiler, and refusal
 * of unsound files. */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_dbtool.h"
#include "test_support.h"

namespace {

using namespace qel64dbimage;
using qel64test::RunTool;
using qel64test::ToolResult;

// Two tests share this text: CommandLine compares it as a prefix, and EveryCommandHasItsHelp puts
// it in front of the full usage. A change of the usage line is therefore made once, here.
const char *const kHelpFirstLine = "Usage: qelasm_dbtool COMMAND [OPTION] FILE [OPERAND...]\n";

// Requested text goes to standard output with status 0, while a misuse leaves standard output
// empty and reports on standard error with status 2. The checks look at both streams, so that a
// message on the wrong one is caught even when its words are right.
TEST(DBTool, CommandLine) {
    ToolResult r = RunTool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qelasm_dbtool 1.0.0\n");
    for (const char *help : {"--help", "-h"}) {
        r = RunTool({help});
        EXPECT_EQ(r.status, 0);
        // rfind with start position 0 can match at the very beginning and nowhere else, so a
        // result of 0 means "starts with". A mismatch gives npos without a search through the rest
        // of the text.
        EXPECT_EQ(r.out.rfind(kHelpFirstLine, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("  dump --csv FILE"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    r = RunTool({});
    // A bare call is a usage error, yet the user gets the whole help and no "Try" line. The text
    // is compared with what --help prints, so the two outputs cannot drift apart; they differ in
    // stream and status alone.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, RunTool({"--help"}).out);

    // None of the file names used here is created by the test, and the expected messages are about
    // usage, not about opening a file. The table thus also fixes the order of work: arguments are
    // judged before a file is touched. With two conflicting options the later one is named, and
    // "lookup --opcode a" is short of operands because a is taken as FILE and no byte follows.
    const struct {
        std::vector<std::string> args;
        const char *err;
        const char *retry; /* the command whose --help is suggested, or "" */
    } cases[] = {
        {{"frob", "x.bin"}, "unknown command: frob", ""},
        {{"list", "x.bin"}, "unknown command: list", ""},
        {{"lin", "x.bin"}, "unknown command: lin", ""},
        {{"verifyx", "x.bin"}, "unknown command: verifyx", ""},
        {{"--csv", "dump", "x.bin"}, "unknown command: --csv", ""},
        {{"verify"}, "missing file name for: verify", "verify"},
        {{"verify", "a", "b"}, "too many arguments for: verify", "verify"},
        {{"stats", "a", "b"}, "too many arguments for: stats", "stats"},
        {{"lint", "a", "b"}, "too many arguments for: lint", "lint"},
        {{"lookup"}, "missing file name for: lookup", "lookup"},
        {{"lookup", "a"}, "too few arguments for: lookup", "lookup"},
        {{"dump"}, "missing file name for: dump", "dump"},
        {{"dump", "--csv"}, "missing file name for: dump", "dump"},
        {{"dump", "--xml", "a"}, "unknown option: --xml", "dump"},
        {{"dump", "a", "b"}, "too many arguments for: dump", "dump"},
        {{"dump", "--json", "--csv", "a"}, "conflicting options: --csv", "dump"},
        {{"verify", "--csv", "a"}, "unknown option: --csv", "verify"},
        {{"lookup", "a", "--json", "push"}, "unknown option: --json", "lookup"},
        {{"lookup", "--opcode", "a"}, "too few arguments for: lookup", "lookup"},
        {{"diff", "a"}, "too few arguments for: diff", "diff"},
        {{"diff", "a", "b", "c"}, "too many arguments for: diff", "diff"},
        {{"diff", "-", "-"}, "standard input given twice for: diff", "diff"},
        {{"diff", "--json", "a", "b"}, "unknown option: --json", "diff"},
    };
    for (const auto &c : cases) {
        r = RunTool(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        // An empty retry stands for a failure before a command was recognised, where just the
        // general help can be suggested. Otherwise the hint names the command, for example "Try
        // 'qelasm_dbtool dump --help'." after an unknown option of dump.
        std::string retry = *c.retry ? std::string("Try 'qelasm_dbtool ") + c.retry + " --help'.\n"
                                     : std::string("Try 'qelasm_dbtool --help'.\n");
        EXPECT_EQ(r.err, std::string("qelasm_dbtool: ") + c.err + "\n" + retry);
    }
    /* The same option twice is no conflict. */
    r = RunTool({"dump", "--csv", "--csv", "/nonexistent/x.bin"});
    // Status 1 instead of 2 shows that the repeated option got through the argument check and that
    // the run went on to open the file, which fails because the path does not exist.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelasm_dbtool: /nonexistent/x.bin: cannot open the file: No such file or directory\n");
}

/* The usage lists every command from the command table, and every command
 * answers --help (anywhere on its line) alike: its usage on standard output,
 * status 0, nothing opened. */
TEST(DBTool, EveryCommandHasItsHelp) {
    ToolResult r = RunTool({"--help"});
    // The text is compared in full, so a new command, a reworded summary or a different indent has
    // to be entered here as well. The per-command cases below repeat the same summary lines and
    // must be changed together with it.
    EXPECT_EQ(r.out, std::string(kHelpFirstLine) +
                         "Reads an Intel 64 instruction database written by qelasm_compiler, or\n"
                         "checks a source table for it. A FILE or TABLE named - is standard input.\n"
                         "\n"
                         "Commands:\n"
                         "  verify FILE               check every invariant; prints OK or each violation\n"
                         "  lookup FILE MNEMONIC...   the forms of each mnemonic in chain order\n"
                         "  lookup --opcode FILE BYTE...\n"
                         "                            the forms with these opcode bytes\n"
                         "  dump FILE                 every record as an aligned table\n"
                         "  dump --csv FILE           a source table that compiles back to the same bytes\n"
                         "  dump --json FILE          every record as JSON\n"
                         "  lint FILE                 duplicate forms, forms ordered by file order alone, "
                         "impossible bytes\n"
                         "  stats FILE                record count, mnemonics, longest chain, bucket load\n"
                         "  diff OLD NEW              forms added, removed and changed, by mnemonic\n"
                         "  check-table TABLE         source-table lines that compile but look mistaken\n"
                         "  COMMAND --help            the usage of one command\n"
                         "  -h, --help                show this text\n"
                         "  --version                 show the version\n"
                         "\n"
                         "Exit status: 0 success; 1 the file cannot be read, is not a sound database,\n"
                         "cannot be written as a source table, or standard output cannot be written;\n"
                         "2 usage error; 3 a mnemonic or opcode not found (lookup), findings (lint,\n"
                         "check-table) or differences (diff).\n");
    // Two rows hold more than a plain help request. "lookup /nonexistent/x.bin push -h" has a
    // complete and otherwise runnable command line, so a file error would appear if the file were
    // opened first. "dump --xml --help" contains an option that is a usage error by itself (see
    // CommandLine), which shows that a help request outranks it.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"verify", "--help"},
         "Usage: qelasm_dbtool verify FILE\n"
         "  verify FILE               check every invariant; prints OK or each violation\n"},
        {{"lookup", "--help"},
         "Usage: qelasm_dbtool lookup [OPTION] FILE MNEMONIC...\n"
         "  lookup FILE MNEMONIC...   the forms of each mnemonic in chain order\n"
         "  lookup --opcode FILE BYTE...\n"
         "                            the forms with these opcode bytes\n"},
        {{"lookup", "/nonexistent/x.bin", "push", "-h"},
         "Usage: qelasm_dbtool lookup [OPTION] FILE MNEMONIC...\n"
         "  lookup FILE MNEMONIC...   the forms of each mnemonic in chain order\n"
         "  lookup --opcode FILE BYTE...\n"
         "                            the forms with these opcode bytes\n"},
        {{"diff", "-h"},
         "Usage: qelasm_dbtool diff OLD NEW\n"
         "  diff OLD NEW              forms added, removed and changed, by mnemonic\n"},
        {{"dump", "--help"},
         "Usage: qelasm_dbtool dump [OPTION] FILE\n"
         "  dump FILE                 every record as an aligned table\n"
         "  dump --csv FILE           a source table that compiles back to the same bytes\n"
         "  dump --json FILE          every record as JSON\n"},
        {{"dump", "--xml", "--help"},
         "Usage: qelasm_dbtool dump [OPTION] FILE\n"
         "  dump FILE                 every record as an aligned table\n"
         "  dump --csv FILE           a source table that compiles back to the same bytes\n"
         "  dump --json FILE          every record as JSON\n"},
        {{"lint", "-h"},
         "Usage: qelasm_dbtool lint FILE\n"
         "  lint FILE                 duplicate forms, forms ordered by file order alone, impossible "
         "bytes\n"},
        {{"stats", "--help"},
         "Usage: qelasm_dbtool stats FILE\n"
         "  stats FILE                record count, mnemonics, longest chain, bucket load\n"},
    };
    for (const auto &c : cases) {
        r = RunTool(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

/* Whatever the command, standard output is flushed and checked at the end:
 * output lost on a full device is a line on standard error and status 1. */
TEST(DBTool, LostStandardOutputIsAnError) {
    qel64test::TempDir dir;
    qel64test::DeviceName s_full("/dev/full");
    // An empty path is how the helper reports that the device cannot be used. The test stops here,
    // because without a full device the writes would succeed and each later check would fail for
    // an unrelated reason.
    ASSERT_FALSE(s_full.path.empty()) << "/dev/full is no character device on this machine";
    ASSERT_FALSE(Compile(dir, BaseTableCsv(), "base").empty());
    // Compile leaves its result in the directory under the given base name plus .bin, and the
    // tests reopen it by that name. The returned string is the image itself and is empty on
    // failure.
    const std::string file = dir.Path("base.bin");
    // The list mixes short and long outputs. A few bytes stay in the stdio buffer until the final
    // flush, so a tool that looked at its print calls alone would miss the loss for --version or
    // verify.
    const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                            {"--version"},
                                                            {"verify", "--help"},
                                                            {"verify", file},
                                                            {"lookup", file, "push"},
                                                            {"lookup", file, "pop"},
                                                            {"dump", file},
                                                            {"dump", "--csv", file},
                                                            {"dump", "--json", file},
                                                            {"lint", file},
                                                            {"stats", file}};
    for (const auto &args : commands) {
        // The copy gets the program name as its first element, since the entry point takes
        // arguments as main does. The row itself stays unchanged, so args[0] still names the
        // command in the failure messages.
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), "qelasm_dbtool");
        std::vector<char *> pstr_argv;
        // The pointers lead into the strings of argv, so argv must be complete before this loop
        // and stay untouched until the call returns. Inserting the program name afterwards would
        // move the strings and leave the pointers dangling.
        for (std::string &arg : argv)
            pstr_argv.push_back(arg.data());
        // A C argument vector ends with a null pointer after its argc entries. The pointer is not
        // counted: argc is taken from argv, which has no such element.
        pstr_argv.push_back(nullptr);
        // A new stream is opened for each command because the error indicator of a stdio stream
        // stays set. With one shared stream, the failure of the first command would make the later
        // ones look as if they had noticed their own.
        FILE *fp_full = std::fopen(s_full.path.c_str(), "w");
        ASSERT_NE(fp_full, nullptr);
        char *err_buf = nullptr;
        size_t err_len = 0;
        // The error text is collected in memory. The buffer and its length are dependable only
        // after a flush or a close, so fp_err is closed before err is built from them, and the
        // buffer then belongs to the caller, who frees it.
        FILE *fp_err = open_memstream(&err_buf, &err_len);
        int status =
            Qel64_Intel64_DBTool_Main(static_cast<int>(argv.size()), pstr_argv.data(), fp_full, fp_err);
        std::fclose(fp_full);
        std::fclose(fp_err);
        std::string err(err_buf, err_len);
        std::free(err_buf);
        // On a working output two of these commands would end with status 3: the base table has no
        // pop, and lint finds a duplicate pair in it. Status 1 here shows that lost output
        // outranks the result of the command.
        EXPECT_EQ(status, 1) << args[0];
        EXPECT_EQ(err, "qelasm_dbtool: cannot write standard output: No space left on device\n") << args[0];
    }
}

/* The built qelasm_dbtool through the shell, so that standard output can
 * be redirected; at most 10 s, so that a hang is a failure. */
qel64test::RunResult RunBinary(const std::string &args, const std::string &redirect, const std::string &cwd) {
    // The arguments and the redirection are pasted into the command line without quoting, so the
    // shell splits and interprets them. Callers rely on this to pass several words or a "< file"
    // in args, and must quote a path themselves. With exec no shell stays in between, and a run
    // that is cut off ends with timeout's own status 124, which no test here expects.
    std::string command =
        std::string("exec /usr/bin/timeout 10 '") + QEL64_DBTOOL_EXE + "' " + args + " " + redirect;
    // The run starts in cwd, so the callers can write short names such as base.bin. The tool
    // repeats names as they were given, which keeps the expected messages free of the temporary
    // directory's path.
    return qel64test::Run({"/bin/sh", "-c", command}, cwd);
}

/* The tool itself, with standard output on a full device or closed: every
 * command, --help and --version say so on standard error with status 1. */
TEST(DBTool, LostStandardOutputOfTheTool) {
    // The test before this one hands the entry point a stream of its own. Here the real descriptor
    // 1 of a separate process is concerned, which is the way to try a closed output: closing it in
    // this process would take away the test runner's own output.
    qel64test::TempDir dir;
    qel64test::DeviceName s_full("/dev/full");
    ASSERT_FALSE(s_full.path.empty()) << "/dev/full is no character device on this machine";
    ASSERT_FALSE(Compile(dir, BaseTableCsv(), "base").empty());
    const char *const commands[] = {"--help",
                                    "--version",
                                    "verify --help",
                                    "verify base.bin",
                                    "lookup base.bin push",
                                    "lookup base.bin pop",
                                    "dump base.bin",
                                    "dump --csv base.bin",
                                    "dump --json base.bin",
                                    "lint base.bin",
                                    "stats base.bin"};
    // The two redirections fail for different reasons. The device accepts the open and refuses the
    // data, while ">&-" starts the tool with descriptor 1 closed, so the write meets a bad
    // descriptor. The reason in the message has to follow the actual error.
    const struct {
        std::string redirect;
        const char *reason;
    } outputs[] = {{"> '" + s_full.path + "'", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto &o : outputs) {
        for (const char *args : commands) {
            SCOPED_TRACE(std::string(args) + " " + o.redirect);
            qel64test::RunResult r = RunBinary(args, o.redirect, dir.path);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("qelasm_dbtool: cannot write standard output: ") + o.reason + "\n");
        }
    }
    /* The same commands with a working standard output succeed. */
    qel64test::RunResult r = RunBinary("verify base.bin", "", dir.path);
    // Without this control the loop above could pass with a tool that fails on every run. An empty
    // redirection leaves standard output to the capture made by Run, so the text can be compared
    // too.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK: 8 records, 5 mnemonics\n");
}

/* Files that never end or never begin: a FIFO without a writer neither
 * blocks the open nor reads as an empty file, a device of zeros is refused
 * as a database after its first 39 bytes and as a table before any read. */
TEST(DBTool, FifoAndEndlessDevice) {
    qel64test::TempDir dir;
    // Nobody opens this FIFO for writing. A plain blocking open for reading would wait for a
    // writer without end, and RunBinary's time limit would turn that into a wrong status. The FIFO
    // stays in the directory for three of the cases below.
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    // verify and stats stand for the database reader, check-table for the table reader. The table
    // reader puts "cannot read the table" in front of the same reason. The last case takes the
    // device through a redirection, so the refusal must depend on what the descriptor is and not
    // on the path.
    const struct {
        const char *args;
        const char *err;
    } cases[] = {
        {"verify fifo",
         "qelasm_dbtool: fifo: nothing to read: a FIFO or pipe that ended before its first byte\n"},
        {"stats fifo",
         "qelasm_dbtool: fifo: nothing to read: a FIFO or pipe that ended before its first byte\n"},
        {"verify /dev/zero", "qelasm_dbtool: /dev/zero: bad file header: bytes 0-15 are not \"QelOrbit64 BSD "
                             "\" and a zero byte\n"},
        /* A table is text: a device is refused before any read. */
        {"check-table fifo",
         "qelasm_dbtool: fifo: cannot read the table: nothing to read: a FIFO or pipe that "
         "ended before its first byte\n"},
        {"check-table /dev/zero",
         "qelasm_dbtool: /dev/zero: cannot read the table: a device, not a file or a "
         "pipe\n"},
        {"check-table - < /dev/zero",
         "qelasm_dbtool: (standard input): cannot read the table: a device, not a "
         "file or a pipe\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // The case with "< /dev/zero" carries its redirection inside args. This works because
        // RunBinary joins args and redirect into one shell command.
        qel64test::RunResult r = RunBinary(c.args, "", dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    /* A pipe with a writer is read as any stream. */
    ASSERT_FALSE(Compile(dir, BaseTableCsv(), "base").empty());
    // In a pipeline the shell reports the status of the last command, which is the tool. The name
    // /dev/stdin is opened like any path, so this run takes the pipe through the open call, while
    // the next one reads it by the name "-".
    qel64test::RunResult r = qel64test::Run(
        {"/bin/sh", "-c", std::string("cat base.bin | exec '") + QEL64_DBTOOL_EXE + "' verify /dev/stdin"},
        dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK: 8 records, 5 mnemonics\n");
    /* A pipe whose writer ends without a byte is empty, not writerless. */
    r = qel64test::Run({"/bin/sh", "-c", std::string("true | exec '") + QEL64_DBTOOL_EXE + "' verify -"},
                       dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelasm_dbtool: (standard input): nothing to read: a FIFO or pipe that ended before its "
                     "first byte\n");
    /* check-table reads a pipe with a writer, and an empty one as verify does. */
    qel64test::WriteFile(dir.Path("t.csv"), "1,0,0,1,90,0,0,-1,-1,-1,0,0,nop,0,0,-,-,-,-,-,-,+,10,-,x\n");
    r = qel64test::Run(
        {"/bin/sh", "-c", std::string("cat t.csv | exec '") + QEL64_DBTOOL_EXE + "' check-table -"},
        dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK: no findings\n");
    r = qel64test::Run({"/bin/sh", "-c", std::string("true | exec '") + QEL64_DBTOOL_EXE + "' check-table -"},
                       dir.path);
    // For an empty pipe the status is 1, a failed read, and not the 0 of a table without findings.
    // An upstream command that died without output is thus not mistaken for a good table.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qelasm_dbtool: (standard input): cannot read the table: nothing to read: a FIFO or pipe "
              "that ended before its first byte\n");
}

/* The stats bars of buckets with more mnemonics than 50 times a bucket
 * count fits in an int (about 43 million, which a file of 3 GB holds). */
TEST(DBTool, StatsBarsOfHugeBuckets) {
    // A bar is the count itself while the largest bucket has at most 50, and is scaled to 50 marks
    // beyond that. 42949673 is the first maximum whose product with 50, 2147483650, exceeds the
    // int limit of 2147483647. Rounding down would give 0 marks for 1 of 51, 24 for INT_MAX / 2 of
    // INT_MAX and 49 for INT_MAX - 1, where 1, 25 and 50 are expected. The row of zeros covers a
    // maximum that cannot be divided by.
    const struct {
        int count, max, marks;
    } cases[] = {
        {0, 0, 0},
        {7, 50, 7},
        {50, 50, 50},
        {51, 51, 50},
        {1, 51, 1},
        {0, 51, 0},
        {42949673, 42949673, 50},
        {1, 42949673, 1},
        {21474836, 42949673, 25},
        {INT_MAX, INT_MAX, 50},
        {1, INT_MAX, 1},
        {INT_MAX / 2, INT_MAX, 25},
        {INT_MAX - 1, INT_MAX, 50},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Qel64_Intel64_DBTool_BarLength(c.count, c.max), c.marks) << c.count << " of " << c.max;
}

// googletest builds a new fixture object for each test, so every test has its own directory and
// its own freshly compiled base table. Files written by one test are not seen by another, and
// names such as broken.bin can be used again.
class DBToolFiles : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. The bodies can therefore index into
    // base at record offsets without checking its length first.
    void SetUp() override {
        base = Compile(dir, BaseTableCsv(), "base");
        ASSERT_FALSE(base.empty());
        path = dir.Path("base.bin");
    }
    // Returns the full path, so that the result can go straight into a RunTool argument list and
    // into the expected message, where the tool repeats the name as given.
    std::string Write(const std::string &name, const std::string &image) {
        qel64test::WriteFile(dir.Path(name), image);
        return dir.Path(name);
    }
    qel64test::TempDir dir;
    // base holds the bytes of the compiled image and path names the file with the same bytes.
    // Tests that need a damaged database copy base, patch the copy and write it under another
    // name, so path stays a sound file throughout.
    std::string base, path;
};

// The cases go from the outside in: a file that cannot be opened, one too short, one with a bad
// header, and one that loads but breaks its invariants. The first three give one line on standard
// error. The last lists its violations on standard output and adds a closing line on standard
// error.
TEST_F(DBToolFiles, VerifyAcceptsCompilerOutputAndNamesEachViolation) {
    ToolResult r = RunTool({"verify", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK: 8 records, 5 mnemonics\n");
    EXPECT_EQ(r.err, "");

    std::string missing = dir.Path("missing.bin");
    r = RunTool({"verify", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qelasm_dbtool: " + missing + ": cannot open the file: No such file or directory\n");

    // The header takes 39 bytes and the hash-start table 69 entries of 4 bytes, which gives 39 +
    // 276 = 315. A cut at 300 bytes leaves the header whole and ends inside the table, so the
    // length check has to notice it.
    std::string cut = Write("cut.bin", base.substr(0, 300));
    r = RunTool({"verify", cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelasm_dbtool: " + cut +
                         ": file truncated: shorter than header and hash-start table (315 bytes)\n");

    std::string header = base;
    // Byte 16 is the file version, right after the 16 bytes of the signature. The signature stays
    // correct, so the message must name the version and not the start of the file.
    header[16] = 0x11;
    std::string bad_header = Write("header.bin", header);
    r = RunTool({"verify", bad_header});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelasm_dbtool: " + bad_header + ": bad file version: byte 16 is not 0x10\n");

    /* push chain 2 -> 1 -> 4 turned into 2 -> 1 -> 4 -> 1, and test's b_hash
     * moved off 35. */
    std::string image = base;
    // Offset 62 in a record is its link to the next form of the mnemonic, and record 4 was the end
    // of the chain. Offset 70 is the stored hash. Both are changed in one image to show that
    // verify goes on after the first violation.
    Put32(image, RecAt(4) + 62, 1);
    image[RecAt(3) + 70] = 34;
    std::string broken = Write("broken.bin", image);
    r = RunTool({"verify", broken});
    EXPECT_EQ(r.status, 1);
    /* Record 3 now claims bucket 34: it is that bucket's smallest head, which
     * entry 34 does not name, it sits in bucket 35's walk, and no walk of
     * bucket 34 reaches it. */
    EXPECT_EQ(r.out, broken + ": record 3: b_hash is not the hash of the mnemonic\n" + broken +
                         ": hash-start entry 34: hash-start entry is not the smallest chain head of its "
                         "bucket (record 3)\n" +
                         broken + ": record 3: chain head in the bucket of another hash (record 2)\n" +
                         broken + ": record 3: chain head not reached from the hash-start table\n" + broken +
                         ": record 1: chain cycle: a form is reached twice (record 4)\n" +
                         "FAILED: 5 violations\n");
    EXPECT_EQ(r.err, "qelasm_dbtool: " + broken + ": not a sound database\n");
}

// The commands that show a database check it completely before they print. verify is missing from
// the list because it prints the violations themselves, whereas these commands give the first one
// with the total and point to verify.
TEST_F(DBToolFiles, UnsoundFilesAreNeverShown) {
    std::string image = base;
    // The same loop in push's chain as in the verify test, this time as the single defect, hence
    // "1 violations" below. A command that walked the chain without the check would never reach
    // its end.
    Put32(image, RecAt(4) + 62, 1);
    std::string broken = Write("broken.bin", image);
    const std::vector<std::vector<std::string>> commands = {
        {"lookup", broken, "push"}, {"dump", broken}, {"dump", "--csv", broken},
        {"dump", "--json", broken}, {"lint", broken}, {"stats", broken}};
    for (const auto &args : commands) {
        ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 1) << args[0];
        // An empty standard output matters as much as the status: a script that reads the output
        // of dump must not get part of a table from a file that is then refused.
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err,
                  "qelasm_dbtool: " + broken +
                      ": not a sound database: record 1: chain cycle: a form is reached twice (record 4) "
                      "(1 violations; see 'qelasm_dbtool verify')\n")
            << args[0];
    }
}

// Rows follow the chain, which ranks by descending priority and falls back to file order. push
// therefore shows record 2 with priority 20 first, then records 1 and 4, both with priority 5.
// "PUSH" in the arguments finds the lower-case name and is shown in lower case.
TEST_F(DBToolFiles, LookupShowsFormsInChainOrder) {
    ToolResult r = RunTool({"lookup", path, "PUSH", "pop", "nop"});
    // One name that is not found makes the status 3, but the lookup goes on: nop comes after pop
    // and is still shown. "not found" is part of the answer on standard output, so standard error
    // stays empty.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    const char *columns =
        "   index   prio pfx rex opcode     mod  reg   rm  dest     src      third    restrict\n";
    EXPECT_EQ(r.out, std::string("push: 3 forms, hash 35\n") + columns +
                         "       2     20  00  00  ff 00 00   -1    6   -1  E,v      -,-      -,-      d64\n"
                         "       1      5  00  00  50 00 00   -1   -1   -1  rax,-    -,-      -,-      d64\n"
                         "       4      5  00  00  50 00 00   -1   -1   -1  rax,-    -,-      -,-      d64\n"
                         "pop: not found\n"
                         "nop: 2 forms, hash 12\n" +
                         columns +
                         "       0     10  00  00  90 00 00   -1   -1   -1  -,-      -,-      -,-      -\n"
                         "       7      1  f3  00  90 00 00   -1   -1   -1  -,-      -,-      -,-      -\n");
    // test shares bucket 35 with push, since the bytes of both names add up to 448 and 448 * 137
    // mod 69 is 35. The lookup has to go past the other chain in the bucket and compare names, not
    // hashes.
    r = RunTool({"lookup", path, "test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("E,v      G,v      -,-"), std::string::npos) << r.out;
}

TEST_F(DBToolFiles, LookupOfEveryMnemonicOfEveryTable) {
    for (const auto &table : TestTables()) {
        SCOPED_TRACE(table.first);
        std::string image = Compile(dir, table.second, "t");
        ASSERT_FALSE(image.empty());
        // The expected chains are worked out from the image by a test helper and not by the tool,
        // so the comparison sets two separate readings of the same bytes against each other.
        std::map<std::string, std::vector<int>> chains = ExpectedChains(image);
        std::vector<std::string> args = {"lookup", dir.Path("t.bin")};
        for (const auto &chain : chains)
            args.push_back(chain.first);
        // lookup needs at least one mnemonic, otherwise the run would be a usage error with status
        // 2. For a table without records a name is asked for that cannot be there, which gives
        // status 3.
        if (chains.empty())
            args.push_back("nop");
        ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, chains.empty() ? 3 : 0);
        /* Rebuild name -> indexes from the output: a "NAME: N forms" line,
         * the column line, then N lines led by the index. */
        std::map<std::string, std::vector<int>> shown;
        std::istringstream in(r.out);
        std::string line, current;
        while (std::getline(in, line)) {
            size_t colon = line.find(": ");
            // A heading is a line without the leading blanks of a row that has " form" after its
            // colon, which covers both "1 form" and "3 forms". A "not found" line fails this test,
            // and it is dropped below as long as no heading has come before it.
            if (line.rfind("  ", 0) != 0 && colon != std::string::npos &&
                line.find(" form", colon) != std::string::npos) {
                current = line.substr(0, colon);
                // The bare index creates an entry with an empty list. A heading without rows then
                // still appears in the comparison, instead of vanishing from it.
                shown[current];
            } else if (line.rfind("   index", 0) != 0 && !current.empty()) {
                // atoi skips the blanks before the number and stops at the one behind it, so it
                // yields the index column and ignores the rest of the row.
                shown[current].push_back(std::atoi(line.c_str()));
            }
        }
        // The map disregards the order in which the names were printed, but each vector keeps the
        // order of its rows. A form at the wrong place in its chain is therefore a failure.
        EXPECT_EQ(shown, chains);
    }
}

TEST_F(DBToolFiles, CsvDumpOfEveryTableCompilesToTheSameBytes) {
    for (const auto &table : TestTables()) {
        SCOPED_TRACE(table.first);
        std::string image = Compile(dir, table.second, "t");
        ASSERT_FALSE(image.empty());
        ToolResult r = RunTool({"dump", "--csv", dir.Path("t.bin")});
        // This check is fatal because the output becomes the input of the next compile. After a
        // refused dump that compile would work on an empty table and report a misleading
        // difference.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string again = Compile(dir, r.out, "again");
        // The sizes are compared first to give a readable hint. The contents go through
        // EXPECT_TRUE, since EXPECT_EQ would print both binary images in full when they differ.
        EXPECT_EQ(again.size(), image.size());
        EXPECT_TRUE(again == image);
    }
}

TEST_F(DBToolFiles, CsvDumpOfTheBaseTable) {
    // The option stands after the file name here, while other tests put it first; both places are
    // accepted.
    ToolResult r = RunTool({"dump", path, "--csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "# index,prefix,rex,opcodes,opcode1,opcode2,opcode3,mod,reg,rm,fpu,bits,mnemonic,option,"
                     "operands,dest,dsize,src,ssize,third,tsize,dup,priority,restrict,end\n"
                     "0,00,00,1,90,00,00,-1,-1,-1,00,0,nop,0,0,-,-,-,-,-,-,+,10,-,x\n"
                     "1,00,00,1,50,00,00,-1,-1,-1,00,0,push,0,1,rax,-,-,-,-,-,+,5,d64,x\n"
                     "2,00,00,1,ff,00,00,-1,6,-1,00,0,push,0,1,E,v,-,-,-,-,+,20,d64,x\n"
                     "3,00,00,1,85,00,00,-1,-1,-1,00,0,test,0,2,E,v,G,v,-,-,-,5,-,x\n"
                     "4,00,00,1,50,00,00,-1,-1,-1,00,0,push,0,1,rax,-,-,-,-,-,+,5,d64,x\n"
                     "5,00,00,1,d0,00,00,-1,0,-1,00,0,rol,0,1,E,b,1,-,-,-,+,1,-,x\n"
                     "6,00,00,1,d0,00,00,-1,5,-1,00,0,shr,0,1,E,b,1,-,-,-,+,1,-,x\n"
                     "7,f3,00,1,90,00,00,-1,-1,-1,00,0,nop,0,0,-,-,-,-,-,-,+,1,-,x\n");
}

TEST_F(DBToolFiles, CsvDumpRefusesWhatNoSourceLineExpresses) {
    const struct {
        const char *what;
        std::string image;
        const char *problem;
    } cases[] = {
        {"method code",
         [&] {
             // Each image is made by a lambda that is called on the spot, so the patch works on a
             // private copy of base and the cases do not affect each other. The offsets, 43 for a
             // method code and 53 for a size code, are counted from the start of the record.
             std::string image = base;
             Put16(image, RecAt(3) + 43, 0x1234);
             return image;
         }(),
         "record 3 cannot be written as a source line: operand method code in no keyword table"},
        {"size code",
         [&] {
             std::string image = base;
             Put16(image, RecAt(0) + 53, 0x0003);
             return image;
         }(),
         "record 0 cannot be written as a source line: operand size code in no keyword table"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = Write("odd.bin", c.image);
        ToolResult r = RunTool({"verify", file});
        // The check of the database lets unknown operand codes through, so the refusal below must
        // come from the CSV writer itself. A source line needs a keyword for every code, and there
        // is none for these two.
        EXPECT_EQ(r.status, 0) << r.out; /* legal in the format */
        r = RunTool({"dump", "--csv", file});
        EXPECT_EQ(r.status, 1);
        // Records 0 to 2 could have been written before record 3 is met. The empty output shows
        // that the records are examined before the first line is printed, so a caller never gets a
        // shortened table that would still compile.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "qelasm_dbtool: " + file + ": " + c.problem + "\n");
    }
}

/* No source column can hold a comma or a newline, so a stored mnemonic
 * with one is no sound database: verify names it and no command shows it. */
TEST_F(DBToolFiles, CommaOrNewlineInAMnemonicIsUnsound) {
    // These images come from BuildHeads, which makes records straight from a list of names. The
    // compiler could not produce them, because a comma would end the column and a newline the
    // line. In the first case the good name stands before the bad one, so the reported record
    // number has to be 1.
    const struct {
        const char *what;
        std::string image;
        int record;
    } cases[] = {{"comma", BuildHeads({"mov", "a,b"}), 1}, {"newline", BuildHeads({"x\ny"}), 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = Write("odd.bin", c.image);
        ToolResult r = RunTool({"verify", file});
        EXPECT_EQ(r.status, 1);
        // Exactly one violation is expected, so the rest of the image, with its hashes, links and
        // hash-start entries, has to be consistent. The message must come from the check of the
        // name alone.
        EXPECT_EQ(r.out, file + ": record " + std::to_string(c.record) +
                             ": mnemonic is empty, not lower-case ASCII, holds a comma or newline, or is not "
                             "zero-padded\nFAILED: 1 violations\n");
        for (const char *command : {"dump", "stats", "lint"}) {
            r = RunTool({command, file});
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.out, "") << command;
        }
    }
}

/* Control bytes (and 0x7F) that a source line can put into a mnemonic are
 * shown escaped by every text command, as is the backslash; JSON escapes
 * its own way. */
TEST_F(DBToolFiles, TextOutputEscapesControlBytes) {
    // A hex escape in a C++ literal takes in as many hex digits as follow. "\x1b" ends at the
    // bracket and "\x7f" at the backslash; a letter from a to f right behind one of them would
    // become part of the byte.
    const std::string esc_name = "nop\x1b[31m", odd_name = "t\tb\x7f\\c";
    const std::string line_tail = ",0,0,-,-,-,-,-,-,+,10,-,x\n";
    // Records 0 and 1 are the same form twice, which gives lint a finding and stats a longest
    // chain that carry the awkward name. Record 2 has a tab, 0x7F and a backslash, so three
    // different kinds of escape are needed in one name.
    std::string csv = "1,0,0,1,90,0,0,-1,-1,-1,0,0," + esc_name + line_tail + "2,0,0,1,90,0,0,-1,-1,-1,0,0," +
                      esc_name + line_tail + "3,0,0,1,91,0,0,-1,-1,-1,0,0," + odd_name + line_tail;
    std::string image = Compile(dir, csv, "odd");
    ASSERT_FALSE(image.empty());
    std::string file = dir.Path("odd.bin");
    // The backslash is doubled so that the shown text stays unambiguous: without this, a name with
    // the four characters \x09 in it would look the same as one with a real tab.
    const std::string esc_shown = "nop\\x1b[31m", odd_shown = "t\\x09b\\x7f\\\\c";
    // The hash belongs to the stored bytes and not to the escaped text, so it is calculated from
    // the raw name.
    const int esc_hash = Qel64_Intel64_DBCommon_CalcHashValue(esc_name.c_str());

    ToolResult r = RunTool({"verify", file});
    EXPECT_EQ(r.out, "OK: 3 records, 2 mnemonics\n");
    r = RunTool({"lookup", file, esc_name, "zz\x1b[2J"});
    // The second name is not in the file, which gives status 3 and makes the tool repeat an
    // argument from the command line. That text needs the same escaping as a name from the
    // database.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              esc_shown + ": 2 forms, hash " + std::to_string(esc_hash) + "\n");
    EXPECT_NE(r.out.find("\nzz\\x1b[2J: not found\n"), std::string::npos) << r.out;
    r = RunTool({"lint", file});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              esc_shown + ": records 0 and 1 are duplicates: equal encoding and operands\n1 finding\n");
    r = RunTool({"stats", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("longest chain:  2 forms (" + esc_shown + ")\n"), std::string::npos) << r.out;
    r = RunTool({"dump", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n     2 " + odd_shown + "       "), std::string::npos) << r.out;
    for (const char *command : {"lookup", "lint", "stats", "dump"}) {
        // lookup needs names behind the file and the other three commands take the file alone,
        // hence the two forms of argument list.
        r = RunTool(std::string(command) == "lookup"
                        ? std::vector<std::string>{command, file, esc_name, odd_name}
                        : std::vector<std::string>{command, file});
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // fail the comparison with 0x20, although this check means to let them pass.
        for (char c : r.out)
            EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F))
                << command << " printed byte " << static_cast<int>(c);
    }
    r = RunTool({"dump", "--json", file});
    EXPECT_NE(r.out.find("\"mnemonic\": \"nop\\u001b[31m\""), std::string::npos) << r.out;
}

/* The processor time this process has used so far, in seconds. */
double CpuSeconds() {
    struct timespec s_time = {};
    // This clock adds up the processor time of all threads of this process and leaves out waiting
    // time and child processes. A single reading says little; the caller takes the difference of
    // two.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &s_time);
    return static_cast<double>(s_time.tv_sec) + static_cast<double>(s_time.tv_nsec) / 1e9;
}

/* A hostile file puts 100,000 mnemonics into one bucket; looking every one
 * of them up walks the bucket for each name (5e9 name compares) unless the
 * lookup builds an index first. */
TEST_F(DBToolFiles, LookupOfManyNamesInOneBucket) {
    /* Five letters whose sum is 0 mod 69 share bucket 0 (the hash is 137
     * times the byte sum, mod 69). */
    std::vector<std::string> names;
    // i_prefix is read as four base-26 digits with the lowest first, so 0 gives "aaaa" and 1 gives
    // "baaa". No prefix occurs twice, which keeps the names distinct. The size test in the loop
    // condition ends the search as soon as the list is full.
    for (int i_prefix = 0; i_prefix < 26 * 26 * 26 * 26 && names.size() < 100000; i_prefix++) {
        std::string name;
        int sum = 0;
        for (int p = i_prefix, k = 0; k < 4; k++, p /= 26) {
            name += static_cast<char>('a' + p % 26);
            sum += 'a' + p % 26;
        }
        // At most one last letter fits a prefix, because 26 letters in a row cannot contain two
        // values that are 69 apart. Some prefixes have none: "aaaa" sums to 388, which is 43 mod
        // 69, so the last letter would need remainder 26, and those of a to z run from 28 to 53.
        // One name per prefix also means that the list stops at exactly 100,000.
        for (int last = 'a'; last <= 'z'; last++)
            if ((sum + last) % 69 == 0)
                names.push_back(name + static_cast<char>(last));
    }
    // The checks below rely on this count, and a shorter list would make the time limit easier to
    // meet without a word about it.
    ASSERT_EQ(names.size(), 100000u);
    std::string file = Write("bucket.bin", BuildHeads(names));
    std::vector<std::string> args = {"lookup", file};
    args.insert(args.end(), names.begin(), names.end());
    /* CPU time, not wall-clock time: on a loaded machine the lookup waits
     * for a processor, but the work it does stays what it is. */
    const double d_before = CpuSeconds();
    ToolResult r = RunTool(args);
    const double d_seconds = CpuSeconds() - d_before;
    EXPECT_EQ(r.status, 0) << r.err;
    // The bound is generous on purpose. It has to separate an index from billions of name
    // comparisons and is not meant as a measurement, so a slow machine should still stay below it.
    EXPECT_LT(d_seconds, 5.0);
    /* Every name was found, in order, as the only head of bucket 0. */
    std::istringstream in(r.out);
    std::string line;
    size_t found = 0;
    while (std::getline(in, line))
        if (line.find(": 1 form, hash 0") != std::string::npos) {
            // Headings are matched with names by a running index, which makes this a check of the
            // order as well: a skipped or swapped name shows up as a mismatch. The count after the
            // loop catches names missing at the end.
            EXPECT_EQ(line, names[found] + ": 1 form, hash 0");
            found++;
        }
    EXPECT_EQ(found, names.size());
}

TEST_F(DBToolFiles, TableAndJsonDumps) {
    std::string one = Write("one.bin", BuildHeads({"nop"}));
    ToolResult r = RunTool({"dump", one});
    EXPECT_EQ(r.status, 0);
    // A single record from BuildHeads has zeros in its encoding fields, so each column shows its
    // plainest value and the widths can be compared literally. The link is -1 since no further
    // form follows, and the hash of nop is 12: 333 * 137 = 45621, which leaves 12 mod 69.
    EXPECT_EQ(r.out,
              " index mnemonic               prio pfx rex    opcodes opcode     mod  reg   rm fpu bits opt"
              "   operands dest     src      third    dup rst     link search hash\n"
              "     0 nop                       0  00  00          0 00 00 00    0    0    0  00    0   0"
              "          0 -,-      -,-      -,-        0 -         -1     -3   12\n");
    r = RunTool({"dump", "--json", one});
    EXPECT_EQ(r.status, 0);
    // The expected hash-start array has 69 entries. Entry 12 names record 0, the one chain head in
    // the file, and the other entries are -1 for an empty bucket.
    std::string table = "[";
    for (int h = 0; h < 69; h++)
        table += std::string(h ? ", " : "") + (h == 12 ? "0" : "-1");
    table += "]";
    // The three operands of this record are alike, so one string serves for dest, src and third.
    // JSON gives the keyword and the stored code side by side, which means a code without a
    // keyword could not be lost from the output unnoticed.
    const std::string operand =
        "{\"method\": \"-\", \"size\": \"-\", \"method_code\": 33279, \"size_code\": 255}";
    /* The layout's version, then the header's two version numbers (bytes 16
     * and 35-36: 0x10 and 0x0010). */
    EXPECT_EQ(r.out,
              "{\n  \"format_version\": 1,\n  \"file_version\": 16,\n  \"db_version\": 16,\n"
              "  \"records\": 1,\n  \"mnemonics\": 1,\n  \"hash_start\": " +
                  table +
                  ",\n  \"forms\": [\n    {\"index\": 0, \"mnemonic\": \"nop\", \"prefix\": 0, \"rex\": 0, "
                  "\"opcodes\": 0, \"opcode\": [0, 0, 0], \"mod\": 0, \"reg\": 0, \"rm\": 0, \"fpu\": 0, "
                  "\"bits\": 0, \"option\": 0, \"operands\": 0, \"dest\": " +
                  operand + ", \"src\": " + operand + ", \"third\": " + operand +
                  ", \"duplication\": false, \"priority\": 0, \"restrict\": null, \"link\": -1, "
                  "\"search\": -3, \"hash\": 12}\n  ]\n}\n");
    /* ModRM values as the table writes them (-1 for any, not 255), the
     * restriction by its keyword, the flag as a truth value. */
    ASSERT_FALSE(
        Compile(dir, "0,0,0,1,e8,0,0,-1,-1,-1,0,0,call,0,1,J,z,-,-,-,-,+,20,f64,x\n", "f64").empty());
    r = RunTool({"dump", "--json", dir.Path("f64.bin")});
    EXPECT_NE(r.out.find("\"mod\": -1, \"reg\": -1, \"rm\": -1, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"duplication\": false, \"priority\": 20, \"restrict\": \"f64\", "),
              std::string::npos)
        << r.out;
    r = RunTool({"dump", "--json", path});
    // The opcode byte ff appears as 255 because JSON has no hex notation. The other columns of the
    // record carry the values of the CSV dump, with -1 where a ModRM field is left open.
    EXPECT_NE(r.out.find("{\"index\": 2, \"mnemonic\": \"push\", \"prefix\": 0, \"rex\": 0, \"opcodes\": 1, "
                         "\"opcode\": [255, 0, 0], \"mod\": -1, \"reg\": 6, \"rm\": -1, "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"duplication\": false, \"priority\": 20, \"restrict\": \"d64\", "),
              std::string::npos);
    // This is record 3, the one line of the base table with "-" in the dup column: priority 5 and
    // no restriction. It is the counterpart of the cleared flag that the checks before it look
    // for.
    EXPECT_NE(r.out.find("\"duplication\": true, \"priority\": 5, \"restrict\": null, "), std::string::npos);
    /* The whole output is JSON, as Python's parser reads it. */
    qel64test::WriteFile(dir.Path("base.json"), r.out);
    // The string checks above look at fragments and would miss a stray comma or bracket somewhere
    // else. A full parse catches these, and the three printed values confirm the layout version,
    // the eight forms and a mod of -1 in each of them.
    qel64test::RunResult json =
        qel64test::Run({"/usr/bin/python3", "-c",
                        "import json, sys; d = json.load(open(sys.argv[1])); "
                        "print(d['format_version'], len(d['forms']), sorted({f['mod'] for f in d['forms']}))",
                        dir.Path("base.json")});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "1 8 [-1]\n");
    // A quote and a backslash are legal in a mnemonic but would end or distort a JSON string, so
    // each needs a backslash in front. The doubled escapes in the C++ literals stand for the name
    // a"b\c.
    std::string quoted = Write("quoted.bin", BuildHeads({"a\"b\\c"}));
    r = RunTool({"dump", "--json", quoted});
    EXPECT_NE(r.out.find("\"mnemonic\": \"a\\\"b\\\\c\""), std::string::npos) << r.out;
    std::string empty = Compile(dir, "", "empty");
    // An empty source table gives a sound database without records, and the forms array must then
    // close at once. A writer that places separators between elements can easily go wrong here.
    r = RunTool({"dump", "--json", dir.Path("empty.bin")});
    EXPECT_NE(r.out.find("\"forms\": []\n}\n"), std::string::npos) << r.out;
}

TEST_F(DBToolFiles, LintNamesBothRecordsOfEachFinding) {
    ToolResult r = RunTool({"lint", path});
    EXPECT_EQ(r.status, 3);
    // The two push forms agree in content. They also have equal priority, yet they are reported
    // once, as duplicates, and not a second time as forms ranked by file order.
    EXPECT_EQ(r.out, "push: records 1 and 4 are duplicates: equal encoding and operands\n1 finding\n");

    /* mov 0, 1, 3: equal operands and priority 5, differing opcodes; mov 2 a
     * different priority; add 4 and 5 duplicates that differ in priority and
     * flag only, 6 a third copy of them. */
    std::string csv = "0,0,0,1,88,0,0,-1,-1,-1,0,0,mov,0,2,E,b,G,b,-,-,+,5,-,x\n"
                      "1,0,0,1,8a,0,0,-1,-1,-1,0,0,mov,0,2,E,b,G,b,-,-,+,5,-,x\n"
                      "2,0,0,1,89,0,0,-1,-1,-1,0,0,mov,0,2,E,b,G,b,-,-,+,4,-,x\n"
                      "3,0,0,1,8b,0,0,-1,-1,-1,0,0,mov,0,2,E,b,G,b,-,-,+,5,-,x\n"
                      "4,0,0,1,01,0,0,-1,-1,-1,0,0,add,0,2,E,v,G,v,-,-,+,5,-,x\n"
                      "5,0,0,1,01,0,0,-1,-1,-1,0,0,add,0,2,E,v,G,v,-,-,-,6,-,x\n"
                      "6,0,0,1,01,0,0,-1,-1,-1,0,0,add,0,2,E,v,G,v,-,-,+,5,-,x\n";
    ASSERT_FALSE(Compile(dir, csv, "lint").empty());
    r = RunTool({"lint", dir.Path("lint.bin")});
    EXPECT_EQ(r.status, 3);
    // Further members of a group are reported against its first record, so mov gives 0 with 1 and
    // 0 with 3 but not 1 with 3. Record 5 ranks first in the add chain because of its priority 6,
    // but the pair is still named with the lower record first.
    EXPECT_EQ(r.out,
              "mov: records 0 and 1 have equal operands and equal priority; only file order ranks them\n"
              "mov: records 0 and 3 have equal operands and equal priority; only file order ranks them\n"
              "add: records 4 and 5 are duplicates: equal encoding and operands\n"
              "add: records 4 and 6 are duplicates: equal encoding and operands\n"
              "4 findings\n");

    /* A prefix, REX or opcode count that no instruction holds: one finding
     * each, in record order, before the chains' findings. */
    ASSERT_FALSE(Compile(dir,
                         "0,48,66,1,01,0,0,-1,-1,-1,0,0,zpfx,0,2,E,q,G,q,-,-,+,5,-,x\n"
                         "1,0,0,2147483647,01,0,0,-1,-1,-1,0,0,zop,0,2,E,d,G,d,-,-,+,5,-,x\n"
                         "2,0,0,0,01,0,0,-1,-1,-1,0,0,zop,0,2,E,d,G,d,-,-,+,5,-,x\n"
                         "3,f3,4f,3,0f,01,02,-1,-1,-1,0,0,zok,0,0,-,-,-,-,-,-,+,5,-,x\n",
                         "bytes")
                     .empty());
    r = RunTool({"lint", dir.Path("bytes.bin")});
    EXPECT_EQ(r.status, 3);
    // Record 0 has its prefix and REX values exchanged, so both are impossible where they stand.
    // Record 3 shows the accepted upper ends, a REX of 4f and a count of 3, and gives no finding.
    // Records 1 and 2 differ in their opcode count, so they are no duplicates, but their equal
    // operands and priority still bring the file-order finding.
    EXPECT_EQ(r.out,
              "zpfx: record 0: prefix 48 is no x86 prefix byte (0 for none, or f0 f2 f3 2e 36 3e 26 64 65 66 "
              "67); the encoder never takes the form\n"
              "zpfx: record 0: rex 66 is no REX byte (0 for none, or 40 to 4f); the encoder never takes the "
              "form\n"
              "zop: record 1: opcodes 2147483647 is no count of opcode bytes (1 to 3); the encoder never "
              "takes the form\n"
              "zop: record 2: opcodes 0 is no count of opcode bytes (1 to 3); the encoder never takes the "
              "form\n"
              "zop: records 1 and 2 have equal operands and equal priority; only file order ranks them\n"
              "5 findings\n");

    // Two mnemonics with one form each leave nothing to compare within a chain, and their bytes
    // are ordinary. This is the case that must end with status 0.
    ASSERT_FALSE(Compile(dir,
                         "0,0,0,1,90,0,0,-1,-1,-1,0,0,nop,0,0,-,-,-,-,-,-,+,5,-,x\n"
                         "1,0,0,1,c3,0,0,-1,-1,-1,0,0,ret,0,0,-,-,-,-,-,-,+,5,f64,x\n",
                         "clean")
                     .empty());
    r = RunTool({"lint", dir.Path("clean.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK: no findings\n");
}

TEST_F(DBToolFiles, StatsShowsCountsAndBucketLoad) {
    ToolResult r = RunTool({"stats", path});
    EXPECT_EQ(r.status, 0);
    // nop, rol and shr each have a byte sum of 333 and meet in bucket 12; push and test meet in
    // bucket 35. These two are the occupied buckets, so 67 of 69 are empty.
    std::string head = "records:        8\n"
                       "mnemonics:      5\n"
                       "longest chain:  3 forms (push)\n"
                       "longest bucket: 3 mnemonics (hash 12)\n"
                       "empty buckets:  67 of 69\n"
                       "\n"
                       "hash mnemonics  forms\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // The bar counts mnemonics, not forms: bucket 12 has three marks although nop's two records
    // make four forms.
    EXPECT_NE(r.out.find("\n  11         0      0 |\n  12         3      4 |###\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  35         2      4 |##\n"), std::string::npos) << r.out;
    // Seven lines of heading and one row per bucket, with empty buckets included. A tool that left
    // out the empty ones would fail here even if the rows checked above were right.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(7 + 69));

    /* 60 mnemonics in bucket 0 and 6 in bucket 1: bars scale to 50 and 5. */
    std::vector<std::string> names;
    int in0 = 0, in1 = 0;
    // k runs through the three letters behind the q as base-26 digits, with the highest first. The
    // names are picked by the library's hash function, so the test does not repeat its formula.
    for (int k = 0; k < 26 * 26 * 26; k++) {
        std::string name = {'q', static_cast<char>('a' + k / 676), static_cast<char>('a' + k / 26 % 26),
                            static_cast<char>('a' + k % 26)};
        int h = Qel64_Intel64_DBCommon_CalcHashValue(name.c_str());
        // The two limits fix the bucket sizes at 60 and 6; names beyond a limit or with another
        // hash are passed over. The scaled bars are then 50 marks for 60 and 6 * 50 / 60 = 5 for
        // 6.
        if ((h == 0 && in0 < 60) || (h == 1 && in1 < 6)) {
            names.push_back(name);
            (h == 0 ? in0 : in1)++;
        }
    }
    std::string many = Write("many.bin", BuildHeads(names));
    r = RunTool({"stats", many});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find("\n   0        60     60 |" + std::string(50, '#') + "\n   1         6      6 |#####\n"),
        std::string::npos)
        << r.out;
}

/* lookup --opcode: every form whose opcodes column and opcode bytes are
 * the bytes given, in file order, with its mnemonic. */
TEST_F(DBToolFiles, LookupByOpcodeBytes) {
    // Unlike the lookup by name, the rows may belong to different mnemonics, so each carries its
    // own in an additional column.
    const std::string columns =
        "   index mnemonic               prio pfx rex opcode     mod  reg   rm  dest     src      "
        "third    restrict\n";
    const struct {
        std::vector<std::string> bytes;
        int status;
        std::string out;
    } cases[] = {
        {{"50"},
         0,
         "opcode 50: 2 forms\n" + columns +
             "       1 push                      5  00  00  50 00 00   -1   -1   -1  rax,-    -,-      -,-   "
             "   d64\n"
             "       4 push                      5  00  00  50 00 00   -1   -1   -1  rax,-    -,-      -,-   "
             "   d64\n"},
        /* Either case, with or without 0x; the f3 of record 7 is its prefix. */
        {{"0X90"},
         0,
         "opcode 90: 2 forms\n" + columns +
             "       0 nop                      10  00  00  90 00 00   -1   -1   -1  -,-      -,-      -,-   "
             "   -\n"
             "       7 nop                       1  f3  00  90 00 00   -1   -1   -1  -,-      -,-      -,-   "
             "   -\n"},
        {{"0f", "05"}, 3, "opcode 0f 05: not found\n"},
    };
    // The heading repeats the bytes in a uniform form, two lower-case digits without 0x, however
    // they were typed: "0X90" becomes "opcode 90". A search without a result gives status 3, as
    // with a missing mnemonic.
    for (const auto &c : cases) {
        std::vector<std::string> args = {"lookup", "--opcode", path};
        args.insert(args.end(), c.bytes.begin(), c.bytes.end());
        ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, c.status) << c.bytes[0];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    /* The opcodes column says how many of the three bytes count. */
    ASSERT_FALSE(Compile(dir,
                         "0,0,0,1,0f,05,0,-1,-1,-1,0,0,foo,0,0,-,-,-,-,-,-,+,20,-,x\n"
                         "1,0,0,2,0f,05,0,-1,-1,-1,0,0,syscall,0,0,-,-,-,-,-,-,+,20,-,x\n",
                         "two")
                     .empty());
    // Both records store the bytes 0f 05, but foo declares one opcode byte and syscall two. The
    // search compares the count first and then as many bytes, so two bytes find syscall alone and
    // one byte finds foo alone; a match is never just the beginning of a longer opcode.
    ToolResult r = RunTool({"lookup", "--opcode", dir.Path("two.bin"), "0f", "05"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "opcode 0f 05: 1 form\n" + columns +
            "       1 syscall                  20  00  00  0f 05 00   -1   -1   -1  -,-      -,-      -,-   "
            "   -\n");
    const std::string foo =
        "opcode 0f: 1 form\n" + columns +
        "       0 foo                      20  00  00  0f 05 00   -1   -1   -1  -,-      -,-      "
        "-,-      -\n";
    // A single digit, a leading zero and a 0x prefix all lead to the same value, and the output
    // does not show which one was used.
    for (const char *byte : {"0f", "f", "0x0F"}) {
        r = RunTool({"lookup", "--opcode", dir.Path("two.bin"), byte});
        EXPECT_EQ(r.status, 0) << byte;
        EXPECT_EQ(r.out, foo);
    }
    // The rejected inputs are a non-hex word, a value above ff, a prefix without digits, and one
    // byte more than the three a record stores. The file in these runs is a good one, so status 2
    // can come from the operands alone.
    const struct {
        std::vector<std::string> bytes;
        std::string err;
    } bad[] = {
        {{"zz"}, "not an opcode byte: zz"},
        {{"0f", "100"}, "not an opcode byte: 100"},
        {{"0x"}, "not an opcode byte: 0x"},
        {{"1", "2", "3", "4"}, "more opcode bytes than a form holds: 4"},
    };
    for (const auto &c : bad) {
        std::vector<std::string> args = {"lookup", "--opcode", path};
        args.insert(args.end(), c.bytes.begin(), c.bytes.end());
        r = RunTool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "qelasm_dbtool: " + c.err + "\nTry 'qelasm_dbtool lookup --help'.\n");
    }
}

/* The base table with its lines in another order, and with one of each
 * change a table edit makes. */
std::string BaseReversed() {
    std::string csv = BaseTableCsv(), out;
    std::vector<std::string> lines;
    // Each line is taken with its newline, so the pieces can be joined again in any order. Comment
    // lines are dropped, because the heading would otherwise end up at the bottom. Text after the
    // last newline is not picked up, so the table has to end with one.
    for (size_t start = 0, end; (end = csv.find('\n', start)) != std::string::npos; start = end + 1)
        if (csv[start] != '#')
            lines.push_back(csv.substr(start, end + 1 - start));
    // The index is tested before it is lowered, so the loop also works with an unsigned type: it
    // ends at 0 instead of wrapping around, and an empty list is not entered.
    for (size_t i = lines.size(); i-- > 0;)
        out += lines[i];
    return out;
}

std::string BaseEdited() {
    std::string csv = BaseTableCsv();
    // Changes the first occurrence only. Text that is not found is reported as a failure, since an
    // edit that silently did nothing would make the diff test compare the wrong tables. EXPECT is
    // used because ASSERT returns without a value and cannot stand in a lambda or function that
    // returns one or is expected to go on.
    auto replace = [&csv](const std::string &from, const std::string &to) {
        size_t at = csv.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            csv.replace(at, from.size(), to);
    };
    // The new priority 20 lifts this form above the other nop with priority 10. One edit thus
    // causes two lines in the diff, a changed field and a new chain order.
    replace("8,f3,0,1,90,0,0,-1,-1,-1,0,0,nop,0,0,-,-,-,-,-,-,+,1,-,x\n",
            "8,f3,0,1,90,0,0,-1,-1,-1,0,0,nop,0,0,-,-,-,-,-,-,+,20,-,x\n");        /* priority */
    replace("4,0,0,1,85,", "4,0,0,1,84,");                                         /* opcode */
    replace("6,0,0,1,d0,0,0,-1,0,-1,0,0,rol,0,1,E,b,1,-,-,-,+,1,-,x\n", "");       /* a mnemonic gone */
    // ror has the operands of the removed rol, but forms are matched within a mnemonic, so this
    // gives a removal and an addition and not a change. The new push form goes to the front of its
    // chain with priority 60.
    return csv + "9,0,0,1,d0,0,0,-1,1,-1,0,0,ror,0,1,E,b,1,-,-,-,+,1,-,x\n"        /* a new mnemonic */
                 "10,0,0,1,6a,0,0,-1,-1,-1,0,0,push,0,1,I,b,-,-,-,-,+,60,d64,x\n"; /* a new form */
}

// The lines are sorted by mnemonic, and a changed form lists the differing fields alone. push has
// no reorder line although its new form comes first, because the forms found in both files keep
// their order among themselves. The text is also used by the standard input test.
const char *const kEditedDiff =
    "~ nop -,- -,- -,-: priority=1->20\n"
    "~ nop: the chain ranks its forms in another order\n"
    "+ push I,b -,- -,-: prefix=00 rex=00 opcodes=1 opcode=6a,00,00 mod=-1 reg=-1 rm=-1 fpu=00 bits=0 "
    "option=0 "
    "operands=1 dup=0 priority=60 restrict=d64\n"
    "- rol E,b 1,- -,-: prefix=00 rex=00 opcodes=1 opcode=d0,00,00 mod=-1 reg=0 rm=-1 fpu=00 bits=0 option=0 "
    "operands=1 dup=0 priority=1 restrict=-\n"
    "+ ror E,b 1,- -,-: prefix=00 rex=00 opcodes=1 opcode=d0,00,00 mod=-1 reg=1 rm=-1 fpu=00 bits=0 option=0 "
    "operands=1 dup=0 priority=1 restrict=-\n"
    "~ test E,v G,v -,-: opcode=85,00,00->84,00,00\n"
    "2 added, 1 removed, 2 changed, 1 reordered\n";

/* diff matches forms by mnemonic and content: the same forms in another
 * file order are no difference, and each edit is one line. */
TEST_F(DBToolFiles, DiffByMnemonicAndContent) {
    ASSERT_FALSE(Compile(dir, BaseReversed(), "reversed").empty());
    ASSERT_FALSE(Compile(dir, BaseEdited(), "edited").empty());
    // Reversing the file exchanges push records 1 and 4, which have equal priority, so their
    // places in the chain are exchanged as well. They are identical in content, and the diff sees
    // the same chain.
    ToolResult r = RunTool({"diff", path, dir.Path("reversed.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no differences\n");
    EXPECT_EQ(r.err, "");
    r = RunTool({"diff", path, dir.Path("edited.bin")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kEditedDiff);
    EXPECT_EQ(r.err, "");
    /* The other way round every addition is a removal. */
    r = RunTool({"diff", dir.Path("edited.bin"), path});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("- push I,b -,- -,-: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("~ nop -,- -,- -,-: priority=20->1\n"), std::string::npos) << r.out;
    // The totals follow the direction: rol is now the one addition, while ror and the new push
    // form are removals. Changes and reorderings keep their numbers.
    EXPECT_NE(r.out.find("\n1 added, 2 removed, 2 changed, 1 reordered\n"), std::string::npos) << r.out;
    /* Equal priorities swapped in file order change the chain alone. */
    ASSERT_FALSE(Compile(dir,
                         "0,0,0,1,88,0,0,-1,-1,-1,0,0,mov,0,2,E,b,G,b,-,-,+,5,-,x\n"
                         "1,0,0,1,8a,0,0,-1,-1,-1,0,0,mov,0,2,G,b,E,b,-,-,+,5,-,x\n",
                         "ab")
                     .empty());
    ASSERT_FALSE(Compile(dir,
                         "0,0,0,1,8a,0,0,-1,-1,-1,0,0,mov,0,2,G,b,E,b,-,-,+,5,-,x\n"
                         "1,0,0,1,88,0,0,-1,-1,-1,0,0,mov,0,2,E,b,G,b,-,-,+,5,-,x\n",
                         "ba")
                     .empty());
    r = RunTool({"diff", dir.Path("ab.bin"), dir.Path("ba.bin")});
    EXPECT_EQ(r.status, 3);
    // Both forms are found unchanged in the other file, so the field counts are all 0. The result
    // is still a difference with status 3, because the chain order decides which form ranks first.
    EXPECT_EQ(
        r.out,
        "~ mov: the chain ranks its forms in another order\n0 added, 0 removed, 0 changed, 1 reordered\n");
    /* Both files are checked first; an unsound one is named and nothing is
     * shown. */
    std::string image = base;
    Put32(image, RecAt(4) + 62, 1);
    std::string broken = Write("broken.bin", image);
    // The unsound file is tried in both positions. With the good file first, a tool that printed
    // while reading would already have shown something before it came to the second.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"diff", path, broken}, {"diff", broken, path}}) {
        r = RunTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("qelasm_dbtool: " + broken + ": not a sound database: ", 0), 0u) << r.err;
    }
}

/* diff pairs the forms of one mnemonic in O(n log n): a chain of 50,000
 * forms whose priorities all changed (no form keeps its content, so each
 * one is paired by operands) takes a fraction of a second, where a scan of
 * the chain per form took seconds. Equal operands pair in chain order. */
TEST_F(DBToolFiles, DiffOfOneHugeChain) {
    // The first two opcode bytes carry the low and high byte of the index, for instance 2c and 01
    // for form 300. Two bytes can tell 65536 forms apart, so 50,000 are all different.
    const int kForms = 50000;
    std::string old_csv, new_csv;
    for (int i = 0; i < kForms; i++) {
        char line[96];
        // This makes a format string for a second pass: "%%d" leaves a "%d" in the place of the
        // priority, while the other values are already filled in. Old and new line then differ in
        // the priority and in nothing else, and no other percent sign may get into the text.
        std::snprintf(line, sizeof line, "%d,0,0,2,%02x,%02x,0,-1,-1,-1,0,0,mov,0,2,E,v,G,v,-,-,+,%%d,-,x\n",
                      i, i & 0xff, (i >> 8) & 0xff);
        char with[100];
        std::snprintf(with, sizeof with, line, 5);
        old_csv += with;
        std::snprintf(with, sizeof with, line, 6);
        new_csv += with;
    }
    ASSERT_FALSE(Compile(dir, old_csv, "old").empty());
    ASSERT_FALSE(Compile(dir, new_csv, "new").empty());
    // The diff function is called directly with a temporary file as its output, so the measured
    // time covers reading, checking and comparing the two files and not the start of a process.
    FILE *fp_out = std::tmpfile();
    ASSERT_NE(fp_out, nullptr);
    auto start = std::chrono::steady_clock::now();
    int status =
        Qel64_Intel64_DBTool_Diff(dir.Path("old.bin").c_str(), dir.Path("new.bin").c_str(), fp_out, stderr);
    // The time is taken immediately after the call, before the output is read back. A steady clock
    // is used because it is not affected when the system time is set.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 3);
    EXPECT_LT(seconds, 3.0);
    // C requires a repositioning or a flush between writing to a stream and reading from it. The
    // rewind does this and also returns to the first byte of the output.
    std::rewind(fp_out);
    std::string out;
    // c is an int so that EOF remains distinct from the byte value 255.
    for (int c; (c = std::fgetc(fp_out)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(fp_out);
    // Both chains follow file order, so the first old form is paired with the first new one and
    // the priority is the single difference. A pairing with some other form would also list an
    // opcode change on this line.
    EXPECT_EQ(out.rfind("~ mov E,v G,v -,-: priority=5->6\n", 0), 0u);
    // The output has 50,000 lines, so a failure shows its last 200 characters, where the totals
    // are. The length is tested first because the subtraction would wrap around on a short text.
    EXPECT_NE(out.find("\n0 added, 0 removed, 50000 changed, 0 reordered\n"), std::string::npos)
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

/* "-" is standard input, for a database and for a table alike. */
TEST_F(DBToolFiles, StandardInputForADatabaseOrATable) {
    ASSERT_FALSE(Compile(dir, BaseEdited(), "edited").empty());
    Write("cut.bin", base.substr(0, 300));
    // The opcode column has an upper-case F, which gives check-table something to report. The
    // eight characters "1,0,0,1," come before it, hence position 9 in the expected message.
    qel64test::WriteFile(dir.Path("t.csv"), "1,0,0,1,0F,0,0,-1,-1,-1,0,0,nop,0,0,-,-,-,-,-,-,+,10,-,x\n");
    // Two expectations are taken from a run on the named file while the table is built. They hold
    // for standard input because a successful dump or lookup does not print the file name; where a
    // message does need a name, it is "(standard input)".
    const struct {
        const char *args;
        const char *input;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"verify -", "base.bin", 0, "OK: 8 records, 5 mnemonics\n", ""},
        {"dump --json -", "base.bin", 0, RunTool({"dump", "--json", path}).out, ""},
        {"lookup - nop", "base.bin", 0, RunTool({"lookup", path, "nop"}).out, ""},
        {"diff - base.bin", "base.bin", 0, "no differences\n", ""},
        {"diff base.bin -", "edited.bin", 3, kEditedDiff, ""},
        {"stats -", "cut.bin", 1, "",
         "qelasm_dbtool: (standard input): file truncated: shorter than header and hash-start table (315 "
         "bytes)\n"},
        {"check-table -", "t.csv", 3,
         "(standard input):1:9: warning: column 5 (opcode1): '0F' is upper-case hex; hex columns take "
         "lower-case "
         "digits only: read as 0xff; write '0f'\n1 finding\n",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // The relative names in args and input are resolved in the fixture's directory, where
        // base.bin comes from SetUp. "-" is tried as the first and as the second operand of diff,
        // so each side has to handle it.
        qel64test::RunResult r = RunBinary(c.args, std::string("< ") + c.input, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
