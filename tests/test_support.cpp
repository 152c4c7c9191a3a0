/*
 * Runs tools and captures what they print, manages scratch folders and device names, and builds or
 * reads database images byte by byte. Run forks a child and drains its two pipes before waiting
 * for it, while RunTool calls the tool's entry point inside the test process and catches its
 * streams in memory. The image helpers share one packed layout, a header, then equal-sized
 * records, then the hash-start table, written low byte first at explicit offsets. Compile joins
 * the two halves by running the compiler as a child and returning the bytes it wrote.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_dbtool.h"
#include "test_invariants.h"

namespace qel64test {

// Waits on both pipes at once, since a child that fills one pipe while its parent blocks on the
// other would hang them both. It takes over the two descriptors and closes each at its end of
// file.
static void ReadBoth(int fd_out, int fd_err, std::string &out, std::string &err) {
    struct pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            // A writer that has closed its end with no data left can report POLLHUP without
            // POLLIN, so the hang-up has to lead to a read as well; otherwise the loop would spin
            // without seeing the end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the finished pipe drops out
                // while the other one is still read.
                fds[i].fd = -1;
                open_count--;
                continue;
            }
            (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
        }
    }
}

// argv must hold at least the program's path, because execv does no PATH search. The status stays
// -1 when the pipes cannot be made; a child that cannot enter cwd exits with 126, and one that
// cannot start the program with 127.
RunResult Run(const std::vector<std::string> &argv, const std::string &cwd) {
    RunResult result;
    int pipe_out[2], pipe_err[2];
    if (pipe(pipe_out) != 0 || pipe(pipe_err) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        int fd_null = open("/dev/null", O_RDONLY);
        dup2(fd_null, 0);
        dup2(pipe_out[1], 1);
        dup2(pipe_err[1], 2);
        close(pipe_out[0]);
        close(pipe_err[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit leaves without running exit handlers or flushing the stdio buffers copied from the
        // parent, which would print the test's pending output twice.
        _exit(127);
    }
    // The parent's copies of the write ends must go before the reading starts: while one is open,
    // the pipe does not report its end of file and ReadBoth would wait forever.
    close(pipe_out[1]);
    close(pipe_err[1]);
    // Draining comes before waitpid, because a child with more output than a pipe holds cannot
    // exit until somebody reads it.
    ReadBoth(pipe_out[0], pipe_err[0], result.out, result.err);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // An exit code passes through unchanged, and a death by signal is moved above 128: SIGKILL,
    // number 9, gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

RunResult RunCompiler(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> argv{QEL64_COMPILER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel64test.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, hence the writable buffer. When it fails,
    // path stays empty, and that is the mark the destructor tests.
    char *made = mkdtemp(tmpl.data());
    path = made ? made : "";
}

TempDir::~TempDir() {
    if (path.empty())
        return;
    // The error_code overloads keep file system errors from being thrown out of the destructor;
    // cleaning up is best effort.
    std::error_code ec;
    /* Tests may leave read-only folders behind; make them writable first. */
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions follows links, so a symlink to a folder is passed over; its target may lie
        // outside the temporary folder. The bits are added before the iterator steps on and opens
        // the folder, so that its content can be listed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The top folder is not an entry of its own listing and gets its bits separately; removing
    // entries needs write permission on the folder that holds them.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path, ec);
}

DeviceName::DeviceName(const std::string &str_system) {
    struct stat s_stat;
    // stat follows links, so a link to a character device is accepted too. On this return path
    // stays empty and fd stays -1, which the destructor and IsTheDevice both handle.
    if (stat(str_system.c_str(), &s_stat) != 0 || !S_ISCHR(s_stat.st_mode))
        return;
    rdev = s_stat.st_rdev;
    const std::string str_node = dir.Path(std::filesystem::path(str_system).filename().string());
    if (mknod(str_node.c_str(), S_IFCHR | 0666, s_stat.st_rdev) == 0) {
        /* A folder on a file system mounted nodev holds the node but
         * refuses to open it. */
        int fd_probe = open(str_node.c_str(), O_WRONLY | O_NOCTTY);
        // mknod succeeding is not enough: the node counts only once it has been opened for
        // writing. Otherwise it is unlinked and the descriptor route below is tried.
        if (fd_probe >= 0) {
            close(fd_probe);
            path = str_node;
            return;
        }
        unlink(str_node.c_str());
    }
    /* The descriptor is inherited by the tools a test runs, and numbered
     * above those that tests and shells redirect (0 to 9). */
    int fd_open = open(str_system.c_str(), O_WRONLY | O_NOCTTY);
    if (fd_open < 0)
        return;
    // F_DUPFD picks the lowest free descriptor from 20 up and leaves close-on-exec off, so it
    // survives execv in a child started by Run.
    fd = fcntl(fd_open, F_DUPFD, 20);
    close(fd_open);
    // The opened descriptor is checked against the device number taken earlier, since the name
    // could have come to mean something else between stat and open. On a mismatch path stays
    // empty, but fd is still closed by the destructor.
    if (fd >= 0 && fstat(fd, &s_stat) == 0 && S_ISCHR(s_stat.st_mode) && s_stat.st_rdev == rdev)
        path = "/dev/fd/" + std::to_string(fd);
}

DeviceName::~DeviceName() {
    if (fd >= 0)
        close(fd);
}

bool DeviceName::IsTheDevice() const {
    if (path.empty())
        return false;
    struct stat s_stat;
    /* /dev/fd/N is a link to the open device; a node must still be the node,
     * alone in its folder, with no temporary file left beside it. */
    if (fd >= 0)
        return stat(path.c_str(), &s_stat) == 0 && S_ISCHR(s_stat.st_mode) && s_stat.st_rdev == rdev;
    // The folder was created for this object and holds just the node, so one entry is the expected
    // count.
    auto it = std::filesystem::directory_iterator(dir.path);
    // lstat does not follow links, so a symlink put in the node's place fails the test even if it
    // leads to the same device.
    return lstat(path.c_str(), &s_stat) == 0 && S_ISCHR(s_stat.st_mode) && s_stat.st_rdev == rdev &&
           std::distance(it, std::filesystem::directory_iterator()) == 1;
}

// A file that cannot be opened gives an empty string, the same as an empty file; use FileExists
// where the difference matters. Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string &path) {
    std::error_code ec;
    // symlink_status looks at the name itself, so a dangling link counts as existing. A lookup
    // that fails for another reason, such as a forbidden folder, gives false.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Old content is dropped first. The stream is closed on return, so a child started afterwards
// reads the whole text.
void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds the value from the highest byte down in unsigned arithmetic, and at() throws when the
// field runs past the end. The bytes 01 02 00 00 give 513, and fe ff ff ff gives -2.
int I32At(const std::string &bytes, size_t offset) {
    unsigned value = 0;
    for (int i = 3; i >= 0; i--)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
    return static_cast<int>(value);
}

// Without the casts to unsigned char, a byte of 80 or more could be sign-extended and spoil the
// other half. The bytes ff 81 give 0x81FF.
unsigned U16At(const std::string &bytes, size_t offset) {
    return static_cast<unsigned char>(bytes.at(offset)) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes.at(offset + 1))) << 8);
}

FILE *Stream(const std::string &bytes) {
    FILE *fp = std::tmpfile();
    if (fp == nullptr)
        return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    // Besides going back to the start, rewind allows the switch from writing to reading on the
    // same stream. The caller owns the stream, and closing it deletes the temporary file.
    std::rewind(fp);
    return fp;
}

int ReadRecords(const std::string &source, Qel64_Intel64db_FileRecord *p_recs, int i_count,
                std::string *pstr_out) {
    FILE *fp = Stream(source);
    if (fp == nullptr) {
        ADD_FAILURE() << "no temporary stream";
        return -1;
    }
    // Zeroing first makes a field that the reader leaves alone compare as 0 and not as leftover
    // memory.
    std::memset(p_recs, 0, static_cast<size_t>(i_count) * sizeof(Qel64_Intel64db_FileRecord));
    testing::internal::CaptureStdout();
    int i_result = Qel64_Intel64_CsvCompiler_ReadCSVRecord(p_recs, fp, i_count);
    std::fflush(stdout);
    *pstr_out = testing::internal::GetCapturedStdout();
    std::fclose(fp);
    return i_result;
}

ToolResult RunTool(std::vector<std::string> args) {
    // The program name takes place 0 as in a real command line, so args.size() below already
    // counts it. args is a copy, which leaves the caller's list as it was.
    args.insert(args.begin(), "qelasm_dbtool");
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not change from here until the call
    // returns.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *fp_out = open_memstream(&out_buf, &out_len);
    FILE *fp_err = open_memstream(&err_buf, &err_len);
    ToolResult r;
    r.status = Qel64_Intel64_DBTool_Main(static_cast<int>(args.size()), argv.data(), fp_out, fp_err);
    // Closing must come before the buffers are used: open_memstream brings the pointer and length
    // up to date on a flush or close. The buffers then belong to this function, which frees them.
    std::fclose(fp_out);
    std::fclose(fp_err);
    r.out.assign(out_buf, out_len);
    r.err.assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    return r;
}

Qel64_Intel64_Operand Reg(unsigned reg_class, unsigned number) {
    // The empty braces zero the whole operand, so the fields that do not belong to its kind hold
    // 0; Imm and Mem begin in the same way.
    Qel64_Intel64_Operand op{};
    op.b_kind = QEL64_OPERAND_REG;
    op.w_reg = QEL64_REG(reg_class, number);
    return op;
}

Qel64_Intel64_Operand Imm(int64_t value) {
    Qel64_Intel64_Operand op{};
    op.b_kind = QEL64_OPERAND_IMM;
    op.i_value = value;
    return op;
}

Qel64_Intel64_Operand Mem(unsigned size, uint16_t base, uint16_t index, unsigned scale, int64_t disp,
                          uint16_t seg) {
    Qel64_Intel64_Operand op{};
    op.b_kind = QEL64_OPERAND_MEM;
    op.b_size = static_cast<uint8_t>(size);
    op.w_base = base;
    op.w_index = index;
    op.b_scale = static_cast<uint8_t>(scale);
    op.i_value = disp;
    op.w_seg = seg;
    return op;
}

} // namespace qel64test

namespace qel64dbimage {

size_t RecAt(int i_index) {
    // Indexes count from 0: record 2 starts at 39 + 142 = 181.
    return kHeader + kRecord * static_cast<size_t>(i_index);
}
size_t TableAt(const std::string &image, int i_h) {
    // Counting back from the end needs no record count, since the 69 four-byte entries close the
    // image. Entry 35 starts 276 - 140 = 136 bytes before the end.
    return image.size() - 276 + 4 * static_cast<size_t>(i_h);
}

// Overwrites four existing bytes, lowest first, and does not grow the image, so offset + 3 must
// lie inside it. The value -1 becomes ff four times.
void Put32(std::string &image, size_t offset, int value) {
    unsigned u = static_cast<unsigned>(value);
    for (int i = 0; i < 4; i++)
        image[offset + static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

void Put16(std::string &image, size_t offset, unsigned value) {
    image[offset] = static_cast<char>(value & 0xFF);
    image[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

/* The 39 header bytes for n records, from the format's definition. */
std::string HeaderBytes(unsigned n) {
    std::string h("QelOrbit64 BSD ", 15);
    h += '\0';
    h += '\x10';
    h += "\x64\x86";
    h += "INTEL64 NIMONIC ";
    // The length is spelled out because the literal holds a zero byte, at which the plain
    // constructor would stop. The count that follows starts at offset 37.
    h += std::string("\x10\x00", 2);
    h += static_cast<char>(n & 0xFF);
    h += static_cast<char>((n >> 8) & 0xFF);
    return h;
}

/* One record laid out field by field at its offset in the format. */
std::string RecordBytes(const Qel64_Intel64db_FileRecord &r) {
    // The fields are packed with no gaps, so the writes below cover offsets 0 to 70, and moving
    // one field shifts those after it.
    std::string out(kRecord, '\0');
    Put32(out, 0, r.i_num);
    out[4] = static_cast<char>(r.b_prefix);
    out[5] = static_cast<char>(r.b_rex);
    Put32(out, 6, r.i_opcodes);
    for (size_t i = 0; i < 3; i++)
        out[10 + i] = static_cast<char>(r.b_opcode[i]);
    out[13] = static_cast<char>(r.b_mod);
    out[14] = static_cast<char>(r.b_reg);
    out[15] = static_cast<char>(r.b_rm);
    out[16] = static_cast<char>(r.b_fpu);
    out[17] = static_cast<char>(r.b_bits);
    // The name field has a fixed width of 20 bytes and is copied whole; a 20-character name has no
    // closing zero.
    std::memcpy(&out[kName], r.str_instruction, 20);
    out[38] = static_cast<char>(r.b_option);
    Put32(out, 39, r.i_operands);
    Put16(out, kDestType, r.w_desttype);
    Put16(out, 45, r.w_destsize);
    Put16(out, 47, r.w_srctype);
    Put16(out, 49, r.w_srcsize);
    Put16(out, 51, r.w_optiontype);
    Put16(out, 53, r.w_optionsize);
    out[kDup] = static_cast<char>(r.b_duplicationflag);
    Put32(out, kPrio, r.i_priority);
    Put16(out, 60, r.w_restrict);
    Put32(out, kLink, r.i_link);
    Put32(out, kSearch, r.i_search);
    out[kHash] = static_cast<char>(r.b_hash);
    return out;
}

/* The 276 bytes of a hash-start table of 69 entries. */
std::string TableBytes(const std::vector<int> &table) {
    std::string out(kFixed - kHeader, '\0');
    for (size_t h = 0; h < 69; h++)
        Put32(out, 4 * h, table[h]);
    return out;
}

// The count in the header comes from recs, but links, hashes and the table are written as the
// caller gives them, so an inconsistent image can be built too.
std::string Database(const std::vector<Qel64_Intel64db_FileRecord> &recs, const std::vector<int> &table) {
    std::string out = HeaderBytes(static_cast<unsigned>(recs.size()));
    for (const Qel64_Intel64db_FileRecord &r : recs)
        out += RecordBytes(r);
    return out + TableBytes(table);
}

/* A database of one chain-head record per name (every name distinct), built
 * by offsets: links -1, heads chained per bucket by rising index, table
 * entries the smallest head. Operand codes are the "-" codes. */
std::string BuildHeads(const std::vector<std::string> &names) {
    int n = static_cast<int>(names.size());
    std::string image = HeaderBytes(static_cast<unsigned>(n)) + std::string(kRecord * names.size(), '\0');
    // table holds the first head of each bucket, with -1 for an empty one; last remembers the
    // newest head, whose search link is still to be filled in.
    std::vector<int> table(69, -1), last(69, -1);
    for (int k = 0; k < n; k++) {
        size_t at = RecAt(k);
        Put32(image, at, k);
        std::memcpy(&image[at + kName], names[static_cast<size_t>(k)].data(),
                    std::min<size_t>(20, names[static_cast<size_t>(k)].size()));
        for (int op = 0; op < 3; op++) {
            Put16(image, kDestType + at + 4 * static_cast<size_t>(op), 0x81FF);
            Put16(image, kDestType + at + 4 * static_cast<size_t>(op) + 2, 0x00FF);
        }
        Put32(image, at + kLink, -1);
        // This marks the end of the bucket's list of heads until a later name of the same bucket
        // overwrites it. If names 0 and 4 share a bucket, record 0 ends up with 4 and record 4
        // keeps -3.
        Put32(image, at + kSearch, -3);
        int h = qel64test::RefHash(image.data() + at + kName);
        image[at + kHash] = static_cast<char>(h);
        if (table[static_cast<size_t>(h)] < 0)
            table[static_cast<size_t>(h)] = k;
        if (last[static_cast<size_t>(h)] >= 0)
            Put32(image, RecAt(last[static_cast<size_t>(h)]) + kSearch, k);
        last[static_cast<size_t>(h)] = k;
    }
    for (int h = 0; h < 69; h++) {
        image.append(4, '\0');
        Put32(image, image.size() - 4, table[static_cast<size_t>(h)]);
    }
    return image;
}

/* Compiles csv with the real compiler; "" when it fails. */
std::string Compile(const qel64test::TempDir &dir, const std::string &csv, const std::string &stem) {
    qel64test::WriteFile(dir.Path(stem + ".csv"), csv);
    qel64test::RunResult r = qel64test::RunCompiler({dir.Path(stem + ".csv"), dir.Path(stem + ".bin")});
    if (r.status != 0)
        return "";
    return qel64test::ReadFile(dir.Path(stem + ".bin"));
}

/* Eight forms: push x3 (priorities 5, 20, 5), test, nop x2, rol, shr. push
 * and test share bucket 35; nop, rol and shr share bucket 12. */
std::string BaseTableCsv() {
    // The bucket numbers are those of the lower-case names: the letters of push and of test both
    // sum to 448, and 448 * 137 % 69 is 35; nop, rol and shr sum to 333, which gives 12.
    return "# base table\n"
           "1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x\n"
           "2,0,0,1,50,0,0,-1,-1,-1,0,0,PUSH,0,1,rax,-,-,-,-,-,+,5,d64,x\n"
           "3,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x\n"
           "4,0,0,1,85,0,0,-1,-1,-1,0,0,test,0,2,E,v,G,v,-,-,-,5,-,x\n"
           "5,0,0,1,50,0,0,-1,-1,-1,0,0,PUSH,0,1,rax,-,-,-,-,-,+,5,d64,x\n"
           "6,0,0,1,d0,0,0,-1,0,-1,0,0,rol,0,1,E,b,1,-,-,-,+,1,-,x\n"
           "7,0,0,1,d0,0,0,-1,5,-1,0,0,shr,0,1,E,b,1,-,-,-,+,1,-,x\n"
           "8,f3,0,1,90,0,0,-1,-1,-1,0,0,nop,0,0,-,-,-,-,-,-,+,1,-,x\n";
}

/* A random table in the compiler's format: names from a small alphabet (long
 * chains, shared buckets), one 20-character name, every operand keyword,
 * equal and negative priorities, every restriction and flag. */
std::string GeneratedTableCsv(unsigned seed, int rows) {
    static const char *const methods[] = {
        "rax", "eax",  "ax",  "ah",   "al",  "rcx",  "ecx", "ch",   "cl",  "rdx",  "edx", "dx",
        "dh",  "dl",   "rbx", "ebx",  "bh",  "bl",   "rsp", "esp",  "rbp", "ebp",  "rsi", "esi",
        "rdi", "edi",  "r8",  "r8d",  "r9",  "r9d",  "r10", "r10d", "r11", "r11d", "r12", "r12d",
        "r13", "r13d", "r14", "r14d", "r15", "r15d", "es",  "cs",   "ss",  "ds",   "fs",  "gs",
        "st0", "st1",  "st2", "st3",  "st4", "st5",  "st6", "st7",  "C",   "D",    "G",   "P",
        "S",   "T",    "V",   "N",    "R",   "U",    "E",   "W",    "Q",   "M",    "A",   "I",
        "J",   "O",    "F",   "X",    "Y",   "1",    "-"};
    static const char *const sizes[] = {"b",  "w",  "d",  "q",  "dq", "h", "p", "r", "t",
                                        "pd", "ps", "sd", "ss", "s",  "v", "z", "a", "-"};
    // The list has 11 names, and the row builder draws with pick(11), so the two must change
    // together.
    static const char *const names[] = {
        "a", "b", "mov", "push", "test", "nop", "shr", "rol", "Add", "cvttsd2si", "abcdefghijklmnopqrst"};
    static const char *const restricts[] = {"d64", "f64", "-", "x"};
    // One generator feeds all the draws, so adding or removing a draw changes the fields after it.
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto hex = [&]() {
        char b[4];
        std::snprintf(b, sizeof b, "%x", pick(256));
        return std::string(b);
    };
    std::string csv = "# generated\n";
    for (int k = 0; k < rows; k++) {
        // These are the first 15 columns; three operand pairs and four closing columns bring the
        // row to 25. The signed draws cover -150 to 149 and, twice, -1 to 7.
        std::string line = std::to_string(k) + "," + hex() + "," + hex() + "," +
                           std::to_string(static_cast<int>(rng())) + "," + hex() + "," + hex() + "," + hex() +
                           "," + std::to_string(pick(300) - 150) + "," + std::to_string(pick(9) - 1) + "," +
                           std::to_string(pick(9) - 1) + "," + hex() + "," + std::to_string(pick(256)) + "," +
                           names[pick(11)] + "," + std::to_string(pick(256)) + "," +
                           std::to_string(static_cast<int>(rng()));
        for (int op = 0; op < 3; op++)
            line += std::string(",") + methods[pick(static_cast<int>(std::size(methods)))] + "," +
                    sizes[pick(static_cast<int>(std::size(sizes)))];
        // Only seven priorities, -3 to 3, are drawn, so records of one name often tie and the
        // order of equals gets exercised.
        line += std::string(",") + (pick(2) ? "-" : "+") + "," + std::to_string(pick(7) - 3) + "," +
                restricts[pick(4)] + ",x\n";
        csv += line;
    }
    return csv;
}

/* Every table the tests compile: name and source text. */
std::vector<std::pair<std::string, std::string>> TestTables() {
    std::vector<std::pair<std::string, std::string>> v{{"empty", "# nothing\n"},
                                                       {"base", BaseTableCsv()},
                                                       {"gen1", GeneratedTableCsv(1, 40)},
                                                       {"gen2", GeneratedTableCsv(2, 400)}};
    // With an error_code, a missing tables folder adds no entries and does not throw.
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(QEL64_SOURCE_DIR) + "/tables", ec))
        if (entry.path().extension() == ".csv")
            v.push_back({entry.path().filename().string(), qel64test::ReadFile(entry.path().string())});
    return v;
}

/* Expected chains straight from the record bytes: per mnemonic, its record
 * indexes stably sorted by falling priority. */
std::map<std::string, std::vector<int>> ExpectedChains(const std::string &image) {
    std::map<std::string, std::vector<int>> chains;
    // The count follows from the size alone: 457 bytes give (457 - 315) / 71 = 2. The image must
    // have at least 315 bytes, or the unsigned subtraction wraps.
    int n = static_cast<int>((image.size() - kFixed) / kRecord);
    for (int k = 0; k < n; k++) {
        const char *name = image.data() + RecAt(k) + kName;
        chains[std::string(name, strnlen(name, 20))].push_back(k);
    }
    // The indexes went in rising, so the stable sort leaves equal priorities in record order:
    // records 1, 2 and 4 with priorities 5, 20 and 5 come out as 2, 1, 4.
    for (auto &entry : chains)
        std::stable_sort(entry.second.begin(), entry.second.end(), [&](int a, int b) {
            return qel64test::I32At(image, RecAt(a) + kPrio) > qel64test::I32At(image, RecAt(b) + kPrio);
        });
    return chains;
}

/* A four-letter name of hash h that is no key of chains, or "". Three free
 * letters give sums over more than 69 consecutive values, so every hash has
 * one. */
std::string AbsentName(int h, const std::map<std::string, std::vector<int>> &chains) {
    // The search runs in alphabetical order and returns the first match, so the same arguments
    // give the same name.
    for (int a = 'a'; a <= 'z'; a++)
        for (int b = 'a'; b <= 'z'; b++)
            for (int c = 'a'; c <= 'z'; c++) {
                std::string name = {'q', static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                if (Qel64_Intel64_DBCommon_CalcHashValue(name.c_str()) == h && !chains.count(name))
                    return name;
            }
    return "";
}

} // namespace qel64dbimage
