/* test_dbreader.cpp - the database reader: open-time validation, lookup and
 * the full invariant check, on tables compiled by the real compiler and on
 * images built or patched by the format's own offsets. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_dbreader.h"
#include "test_support.h"

namespace {

using namespace qel64dbimage;

int OpenImage(Qel64_Intel64db_Reader *p_db, const std::string &image) {
    // The size goes along with the pointer because an image holds zero bytes, so its end cannot be
    // found from the data.
    return Qel64_Intel64_DBReader_OpenMemory(p_db, image.data(), image.size());
}

// Returns the record indexes that a lookup of name gives, in the order the reader writes them, and
// leaves the result code in *pi_result. The reader must be open, since its record count sizes the
// buffer.
std::vector<int> LookupForms(const Qel64_Intel64db_Reader *p_db, const std::string &name, int *pi_result) {
    // One element more than there are records, so that data() is a real pointer for an empty
    // database too. The capacity passed to the lookup stays i_records.
    std::vector<int> forms(static_cast<size_t>(p_db->i_records) + 1);
    int count = -1;
    *pi_result = Qel64_Intel64_DBReader_Lookup(p_db, name.c_str(), forms.data(), p_db->i_records, &count);
    // count starts at -1 and is clamped to 0 here, so a lookup that leaves it untouched gives an
    // empty vector and not a huge size.
    forms.resize(static_cast<size_t>(std::max(count, 0)));
    return forms;
}

TEST(DBReader, HandBuiltImagesOpenAndLookUp) {
    /* The empty database: the header with w_lines 0 and 69 entries of -1. */
    std::string empty = HeaderBytes(0) + std::string(276, '\xFF');
    Qel64_Intel64db_Reader s_db;
    ASSERT_EQ(OpenImage(&s_db, empty), QEL64_DBREADER_OK);
    EXPECT_EQ(s_db.i_records, 0);
    Qel64_Intel64db_CheckReport s_report;
    EXPECT_EQ(Qel64_Intel64_DBReader_Check(&s_db, &s_report), QEL64_DBREADER_OK);
    int result = 0;
    EXPECT_TRUE(LookupForms(&s_db, "nop", &result).empty());
    EXPECT_EQ(result, QEL64_DBREADER_NOT_FOUND);
    Qel64_Intel64_DBReader_Close(&s_db);

    /* nop, shr and rol share bucket 12; a 20-byte name has no zero byte. */
    std::string image = BuildHeads({"nop", "shr", "rol", "abcdefghijklmnopqrst"});
    ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
    ASSERT_EQ(Qel64_Intel64_DBReader_Check(&s_db, &s_report), QEL64_DBREADER_OK);
    EXPECT_EQ(s_report.i_heads, 4);
    // A bucket's start entry is the smallest head index in it. nop is record 0, so entry 12 holds
    // 0, and shr and rol are reached from there through i_search.
    EXPECT_EQ(s_db.i_hash_start[12], 0);
    const struct {
        const char *query;
        int result;
        int head;
    } cases[] = {
        {"nop", QEL64_DBREADER_OK, 0},
        {"SHR", QEL64_DBREADER_OK, 1},
        {"RoL", QEL64_DBREADER_OK, 2},
        {"abcdefghijklmnopqrst", QEL64_DBREADER_OK, 3},
        {"ABCDEFGHIJKLMNOPQRST", QEL64_DBREADER_OK, 3},
        {"abcdefghijklmnopqrstu", QEL64_DBREADER_NOT_FOUND, -1}, /* 21 bytes */
        {"abcdefghijklmnopqrs", QEL64_DBREADER_NOT_FOUND, -1},
        {"", QEL64_DBREADER_NOT_FOUND, -1},
        {"no", QEL64_DBREADER_NOT_FOUND, -1},
        {"nop ", QEL64_DBREADER_NOT_FOUND, -1},
        {"\xE9", QEL64_DBREADER_NOT_FOUND, -1}, /* negative hash: no bucket */
    };
    // Queries match without regard to case, but over the whole name: a prefix ("no"), a trailing
    // blank ("nop ") and 19 or 21 letters of the 20-letter name all miss. A miss must also give no
    // forms.
    for (const auto &c : cases) {
        std::vector<int> forms = LookupForms(&s_db, c.query, &result);
        EXPECT_EQ(result, c.result) << c.query;
        if (c.head >= 0)
            EXPECT_EQ(forms, std::vector<int>{c.head}) << c.query;
        else
            EXPECT_TRUE(forms.empty()) << c.query;
    }
    Qel64_Intel64db_FileRecord s_rec;
    ASSERT_EQ(Qel64_Intel64_DBReader_GetRecord(&s_db, 3, &s_rec), QEL64_DBREADER_OK);
    // The name fills all 20 bytes of the field and has no terminator, so the string is built with
    // an explicit length.
    EXPECT_EQ(std::string(s_rec.str_instruction, 20), "abcdefghijklmnopqrst");
    // -3 in i_search ends a bucket's list of heads. Record 3 is the only head of its bucket, so it
    // carries the end mark at once.
    EXPECT_EQ(int{s_rec.i_search}, -3); /* a copy: the packed field may be unaligned */
    // Four records have the indexes 0 to 3, so 4 is the first one past the end and -1 the first
    // one below the start.
    EXPECT_EQ(Qel64_Intel64_DBReader_GetRecord(&s_db, 4, &s_rec), QEL64_DBREADER_ERR_LINK_RANGE);
    EXPECT_EQ(Qel64_Intel64_DBReader_GetRecord(&s_db, -1, &s_rec), QEL64_DBREADER_ERR_LINK_RANGE);
    Qel64_Intel64_DBReader_Close(&s_db);
    // Index 0 was valid a moment ago. After the close the same call must report the state of the
    // reader and not hand out a record.
    EXPECT_EQ(Qel64_Intel64_DBReader_GetRecord(&s_db, 0, &s_rec), QEL64_DBREADER_ERR_NOT_OPEN);
    EXPECT_EQ(Qel64_Intel64_DBReader_Check(&s_db, &s_report), QEL64_DBREADER_ERR_NOT_OPEN);
}

TEST(DBReader, OpenFileReportsMissingAndReadsCompiledFile) {
    qel64test::TempDir dir;
    Qel64_Intel64db_Reader s_db;
    EXPECT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, dir.Path("absent.bin").c_str()),
              QEL64_DBREADER_ERR_OPEN);
    EXPECT_EQ(s_db.pb_data, nullptr);
    // A directory can be opened for reading on Linux but its bytes cannot be read, so the result
    // is the read error and not the open error.
    EXPECT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, dir.path.c_str()), QEL64_DBREADER_ERR_READ);
    std::string image = Compile(dir, BaseTableCsv(), "base");
    // The fixed part is the 39-byte header and the 276-byte table, 315 bytes. With 8 records of 71
    // bytes the file has 315 + 568 = 883 bytes.
    ASSERT_EQ(image.size(), kFixed + 8 * kRecord);
    ASSERT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, dir.Path("base.bin").c_str()), QEL64_DBREADER_OK);
    EXPECT_EQ(s_db.i_records, 8);
    EXPECT_EQ(s_db.i_size, image.size());
    EXPECT_EQ(std::memcmp(s_db.pb_data, image.data(), image.size()), 0);
    Qel64_Intel64_DBReader_Close(&s_db);
    Qel64_Intel64_DBReader_Close(&s_db); /* closing twice is harmless */
}

/* Open takes the reader as uninitialised memory and never frees what it
 * held (a caller's stack garbage would crash it); the rule that follows is
 * that an open reader is closed before it is opened again. Under the
 * sanitizer build a leak here fails the test run. */
TEST(DBReader, OpenTakesTheReaderAsUninitialisedMemory) {
    qel64test::TempDir dir;
    std::string image = Compile(dir, BaseTableCsv(), "base");
    ASSERT_FALSE(image.empty());
    Qel64_Intel64db_Reader s_db;
    std::memset(&s_db, 0xA5, sizeof s_db); /* pointers that are no allocation */
    ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
    // Building the index gives p_index an allocation of its own, so the close that follows has
    // more to release than the image.
    ASSERT_EQ(Qel64_Intel64_DBReader_BuildIndex(&s_db), QEL64_DBREADER_OK);
    Qel64_Intel64_DBReader_Close(&s_db);
    // The reader has just been closed, so overwriting its pointers loses no allocation. The second
    // fill puts the file open through the same trial as the memory open.
    std::memset(&s_db, 0x5A, sizeof s_db);
    ASSERT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, dir.Path("base.bin").c_str()), QEL64_DBREADER_OK);
    Qel64_Intel64_DBReader_Close(&s_db);
    /* A failed open leaves the reader closed, with nothing to free. */
    std::memset(&s_db, 0xA5, sizeof s_db);
    // 100 bytes are fewer than the 315 of header and table, so the open fails at the length. The
    // two pointers must then be null and not the 0xA5 fill.
    EXPECT_EQ(OpenImage(&s_db, image.substr(0, 100)), QEL64_DBREADER_ERR_TRUNCATED);
    EXPECT_EQ(s_db.pb_data, nullptr);
    EXPECT_EQ(s_db.p_index, nullptr);
    Qel64_Intel64_DBReader_Close(&s_db);
}

/* Peak resident memory of this process so far, in KiB. */
long PeakKiB() {
    struct rusage s_usage = {};
    getrusage(RUSAGE_SELF, &s_usage);
    // Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is
    // freed, so callers compare two readings and look at the growth.
    return s_usage.ru_maxrss;
}

/* Large files are judged by their first 39 bytes and, when they are regular
 * files, by the size fstat gives, before any buffer is allocated for them:
 * sparse files of gigabytes are refused without their bytes being read. */
TEST(DBReader, LargeFilesAreJudgedBeforeTheyAreRead) {
    qel64test::TempDir dir;
    std::string image = Compile(dir, BaseTableCsv(), "base");
    ASSERT_FALSE(image.empty());
    const off_t k_3gib = off_t{3} << 30;
    // Each case passes the tests before the one it is for. 3 GiB less the 315 fixed bytes leaves a
    // remainder of 29 when divided by 71, so a good header ends in the size error. The last size
    // is 315 + 71 * 2^31 bytes, about 142 GiB: its shape is right, but it holds one record more
    // than INT_MAX. That count is computed in size_t because INT_MAX + 1 overflows an int.
    const struct {
        const char *name;
        std::string head; /* the first bytes; the rest is a hole of zeros */
        off_t size;
        int expected;
    } cases[] = {
        {"zeros", "", k_3gib, QEL64_DBREADER_ERR_FILE_HEADER},
        {"bad shape", image.substr(0, kHeader), k_3gib, QEL64_DBREADER_ERR_SIZE},
        {"too many records", image.substr(0, kHeader),
         static_cast<off_t>(kFixed + kRecord * (static_cast<size_t>(INT_MAX) + 1)),
         QEL64_DBREADER_ERR_TOO_LARGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Path(c.name);
        qel64test::WriteFile(path, c.head);
        // Extending the file by truncate leaves a hole after the head, so the gigabytes take no
        // disk blocks and read as zeros.
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        long before = PeakKiB();
        Qel64_Intel64db_Reader s_db;
        EXPECT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, path.c_str()), c.expected);
        EXPECT_EQ(s_db.pb_data, nullptr);
        // The limit is 64 MiB of growth in the peak, far below the 3 GiB of the smallest case and
        // well above what the open itself needs.
        EXPECT_LT(PeakKiB() - before, 64 * 1024) << "the file was read";
        std::remove(path.c_str());
    }
}

/* A stream is judged by its header as soon as 39 bytes are in: the writer
 * of this pipe still holds it open when the reader has refused it. */
TEST(DBReader, StreamIsRefusedAfterItsHeader) {
    int i_pipe[2];
    ASSERT_EQ(pipe(i_pipe), 0);
    std::string junk(kHeader, 'x');
    // The 39 bytes fit in the pipe's own buffer, so this write returns although nobody reads yet.
    ASSERT_EQ(write(i_pipe[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::mutex s_mutex;
    std::condition_variable s_done;
    bool b_opened = false, b_closed = false;
    // This thread owns the closing of the write end. It waits until the open has returned, so a
    // reader that needs the end of the stream cannot get it before the 10 seconds are over.
    std::thread s_writer([&] {
        std::unique_lock<std::mutex> s_lock(s_mutex);
        /* Ends the stream after 10 s if the reader waits for its end. */
        s_done.wait_for(s_lock, std::chrono::seconds(10), [&] { return b_opened; });
        close(i_pipe[1]);
        b_closed = true;
    });
    Qel64_Intel64db_Reader s_db;
    // /dev/fd/N names the read end by a path, which lets the file open work on a pipe.
    std::string path = "/dev/fd/" + std::to_string(i_pipe[0]);
    int i_result = Qel64_Intel64_DBReader_OpenFile(&s_db, path.c_str());
    {
        // Both flags are touched only under s_mutex. If the open had waited for the end of the
        // stream, the writer would have timed out and set b_closed before this point. Setting
        // b_opened under the same lock means the wake-up cannot be missed: a writer that starts to
        // wait later tests the flag first.
        std::lock_guard<std::mutex> s_lock(s_mutex);
        EXPECT_FALSE(b_closed) << "the reader waited for the end of the stream";
        b_opened = true;
    }
    s_done.notify_all();
    // The join comes before the pipe variables are used again, because the thread reads i_pipe[1]
    // when it closes the write end. A joinable thread that is destroyed would also end the
    // process.
    s_writer.join();
    close(i_pipe[0]);
    EXPECT_EQ(i_result, QEL64_DBREADER_ERR_FILE_HEADER);

    /* A sound database through a pipe is read to its end. */
    qel64test::TempDir dir;
    std::string image = Compile(dir, BaseTableCsv(), "base");
    ASSERT_EQ(pipe(i_pipe), 0);
    ASSERT_EQ(write(i_pipe[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    // The whole image is already in the pipe's buffer. With the last write end closed, the reader
    // gets the image and then the end of the stream.
    close(i_pipe[1]);
    path = "/dev/fd/" + std::to_string(i_pipe[0]);
    EXPECT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, path.c_str()), QEL64_DBREADER_OK);
    EXPECT_EQ(s_db.i_records, 8);
    Qel64_Intel64_DBReader_Close(&s_db);
    close(i_pipe[0]);
}

/* A FIFO without a writer neither blocks the open nor reads as an empty
 * file: it has a result of its own. */
TEST(DBReader, FifoWithoutWriter) {
    qel64test::TempDir dir;
    std::string path = dir.Path("fifo");
    // A plain blocking open of a FIFO for reading waits until a writer appears. There is none
    // here, so a reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    Qel64_Intel64db_Reader s_db;
    EXPECT_EQ(Qel64_Intel64_DBReader_OpenFile(&s_db, path.c_str()), QEL64_DBREADER_ERR_NO_WRITER);
    EXPECT_STREQ(Qel64_Intel64_DBReader_ResultText(QEL64_DBREADER_ERR_NO_WRITER),
                 "nothing to read: a FIFO or pipe that ended before its first byte");
}

TEST(DBReader, LookupOfEveryMnemonicGivesItsChainInOrder) {
    qel64test::TempDir dir;
    for (const auto &table : TestTables()) {
        SCOPED_TRACE(table.first);
        std::string image = Compile(dir, table.second, "t");
        ASSERT_FALSE(image.empty());
        Qel64_Intel64db_Reader s_db;
        ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
        Qel64_Intel64db_CheckReport s_report;
        EXPECT_EQ(Qel64_Intel64_DBReader_Check(&s_db, &s_report), QEL64_DBREADER_OK);
        // The expected chains are read from the image bytes and not through the reader, which
        // makes them an independent answer: each mnemonic with its record indexes in chain order.
        // There is one head per mnemonic, so the number of chains is also the number of heads.
        std::map<std::string, std::vector<int>> chains = ExpectedChains(image);
        EXPECT_EQ(s_report.i_heads, static_cast<int>(chains.size()));
        /* Every lookup below runs through the bucket walk and, in the second
         * round, through the in-memory index: both must agree with the bytes. */
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round == 0 ? "bucket walk" : "index");
            if (round == 1) {
                // Opening does not build the index. This proves that the first round had none and
                // really went through the buckets.
                ASSERT_EQ(s_db.p_index, nullptr);
                ASSERT_EQ(Qel64_Intel64_DBReader_BuildIndex(&s_db), QEL64_DBREADER_OK);
                ASSERT_NE(s_db.p_index, nullptr);
            }
            for (const auto &chain : chains) {
                int head = -1;
                EXPECT_EQ(Qel64_Intel64_DBReader_FindHeadInBucket(&s_db, chain.first.c_str(), &head),
                          QEL64_DBREADER_OK);
                EXPECT_EQ(head, chain.second.front()) << chain.first;
                int result = -1;
                EXPECT_EQ(LookupForms(&s_db, chain.first, &result), chain.second) << chain.first;
                EXPECT_EQ(result, QEL64_DBREADER_OK) << chain.first;
                std::string upper = chain.first;
                for (char &c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                EXPECT_EQ(LookupForms(&s_db, upper, &result), chain.second) << upper;
                /* A short buffer gets the first forms and the whole count. */
                int first[2] = {-5, -5}, count = 0;
                EXPECT_EQ(Qel64_Intel64_DBReader_Lookup(&s_db, chain.first.c_str(), first, 1, &count),
                          QEL64_DBREADER_OK);
                EXPECT_EQ(count, static_cast<int>(chain.second.size())) << chain.first;
                EXPECT_EQ(first[0], chain.second.front()) << chain.first;
                EXPECT_EQ(first[1], -5) << chain.first;
            }
            /* A name absent from the table in every non-empty bucket. */
            for (int h = 0; h < 69; h++) {
                // A negative start entry marks an empty bucket. A lookup there ends before it
                // compares a name, so only used buckets are of interest.
                if (s_db.i_hash_start[h] < 0)
                    continue;
                // The name hashes to h but is in no chain, so the lookup cannot stop at a match
                // and has to come to the end of the bucket's list.
                std::string absent = AbsentName(h, chains);
                ASSERT_FALSE(absent.empty());
                int result = -1;
                EXPECT_TRUE(LookupForms(&s_db, absent, &result).empty());
                EXPECT_EQ(result, QEL64_DBREADER_NOT_FOUND) << absent;
            }
        }
        Qel64_Intel64_DBReader_Close(&s_db);
        EXPECT_EQ(s_db.p_index, nullptr);
    }
}

// Gives each test a sound 8-record image to copy and damage. Records 0, 2, 3, 5 and 6 are chain
// heads and 1, 4 and 7 are members; the fault cases name these indexes directly, so a change to
// the base table means working them out again.
class DBReaderFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        base = Compile(dir, BaseTableCsv(), "base");
        // A failed assertion in SetUp keeps the test body from running, so no test patches an
        // image whose layout differs from the one it counts on.
        ASSERT_EQ(base.size(), kFixed + 8 * kRecord);
        /* The layout the patches below rely on, read by offsets: chain push
         * 2 -> 1 -> 4, chain nop 0 -> 7, bucket 35 heads 2 -> 3, bucket 12
         * heads 0 -> 5 -> 6. */
        ASSERT_EQ(qel64test::I32At(base, RecAt(2) + kLink), 1);
        ASSERT_EQ(qel64test::I32At(base, RecAt(1) + kLink), 4);
        ASSERT_EQ(qel64test::I32At(base, RecAt(4) + kLink), -1);
        ASSERT_EQ(qel64test::I32At(base, RecAt(0) + kLink), 7);
        ASSERT_EQ(qel64test::I32At(base, RecAt(2) + kSearch), 3);
        ASSERT_EQ(qel64test::I32At(base, RecAt(3) + kSearch), -3);
        ASSERT_EQ(qel64test::I32At(base, TableAt(base, 35)), 2);
        ASSERT_EQ(qel64test::I32At(base, TableAt(base, 12)), 0);
    }

    // Opens and closes an image and returns the open's result. It also checks, for every fault
    // passed through it, that a failed open leaves no data pointer and that closing such a reader
    // is allowed.
    int OpenResult(const std::string &image) {
        Qel64_Intel64db_Reader s_db;
        int result = OpenImage(&s_db, image);
        if (result != QEL64_DBREADER_OK) {
            EXPECT_EQ(s_db.pb_data, nullptr);
        }
        Qel64_Intel64_DBReader_Close(&s_db);
        return result;
    }

    qel64test::TempDir dir;
    std::string base;
};

TEST_F(DBReaderFaults, EveryTruncationIsRejected) {
    for (size_t n = 0; n < base.size(); n++) {
        // The length is judged in three steps. Below 315 bytes the fixed parts do not fit. From
        // there on the rest must be a multiple of 71: 600 bytes leave 285 = 4 * 71 + 1, a bad
        // size. 599 bytes make 4 whole records, but the header still says 8, so the line count is
        // wrong.
        int expected = n < kFixed                    ? QEL64_DBREADER_ERR_TRUNCATED
                       : (n - kFixed) % kRecord != 0 ? QEL64_DBREADER_ERR_SIZE
                                                     : QEL64_DBREADER_ERR_LINES;
        EXPECT_EQ(OpenResult(base.substr(0, n)), expected) << "length " << n;
    }
    EXPECT_EQ(OpenResult(base), QEL64_DBREADER_OK);
}

TEST_F(DBReaderFaults, TooLongFilesAreRejected) {
    EXPECT_EQ(OpenResult(base + "x"), QEL64_DBREADER_ERR_SIZE);
    // 70 extra bytes are one short of a record and break the shape. With 71 the shape fits 9
    // records and the disagreement moves to the header's count of 8.
    EXPECT_EQ(OpenResult(base + std::string(70, '\0')), QEL64_DBREADER_ERR_SIZE);
    EXPECT_EQ(OpenResult(base + std::string(71, '\0')), QEL64_DBREADER_ERR_LINES);
    /* With w_lines raised to match, record 8 is the old table's first 71
     * bytes: its i_num is entry 0, -1. */
    std::string longer = base + std::string(71, '\0');
    // Offset 37 is w_lines. Once the count agrees, the open goes on to the records, where i_num
    // must equal the record's own index, here 8.
    Put16(longer, 37, 9);
    EXPECT_EQ(OpenResult(longer), QEL64_DBREADER_ERR_NUM);
}

/* A size of well-formed shape whose record count passes INT_MAX is refused
 * before a byte is copied, so the small buffer behind it is never read. */
TEST_F(DBReaderFaults, MoreRecordsThanAnIntCountsAreRefused) {
    const size_t too_many = kFixed + kRecord * (static_cast<size_t>(INT_MAX) + 1);
    Qel64_Intel64db_Reader s_db;
    EXPECT_EQ(Qel64_Intel64_DBReader_OpenMemory(&s_db, base.data(), too_many), QEL64_DBREADER_ERR_TOO_LARGE);
    EXPECT_EQ(s_db.pb_data, nullptr);
    Qel64_Intel64_DBReader_Close(&s_db);
}

TEST_F(DBReaderFaults, EveryHeaderByteIsChecked) {
    for (size_t at = 0; at < kHeader; at++) {
        int expected = at < 16   ? QEL64_DBREADER_ERR_FILE_HEADER
                       : at < 17 ? QEL64_DBREADER_ERR_FILE_VERSION
                       : at < 19 ? QEL64_DBREADER_ERR_FILE_ID
                       : at < 35 ? QEL64_DBREADER_ERR_DB_HEADER
                       : at < 37 ? QEL64_DBREADER_ERR_DB_VERSION
                                 : QEL64_DBREADER_ERR_LINES;
        // Flipping the lowest or the highest bit changes the byte whatever it held. In the last
        // two bytes it turns the count of 8 into another number, which no longer fits the length.
        for (int delta : {1, 0x80}) {
            std::string image = base;
            image[at] = static_cast<char>(image[at] ^ delta);
            EXPECT_EQ(OpenResult(image), expected) << "byte " << at << " ^ " << delta;
        }
    }
}

TEST_F(DBReaderFaults, IndexesOutOfRangeAreRejectedAtOpen) {
    // Each case overwrites one 32-bit field. With 8 records an index runs from 0 to 7. Besides
    // that a link may be -1 for the end of a chain, i_search may be -3 for the end of a bucket,
    // and a start entry may be -1 for an empty bucket. The values tried lie just outside: 8, -2,
    // -4 and, for a link, -3. RecAt alone is the offset of i_num.
    const struct {
        size_t offset;
        int value;
        int expected;
    } cases[] = {
        {RecAt(3), 4, QEL64_DBREADER_ERR_NUM},
        {RecAt(0), -1, QEL64_DBREADER_ERR_NUM},
        {RecAt(4) + kLink, 8, QEL64_DBREADER_ERR_LINK_RANGE},
        {RecAt(4) + kLink, -2, QEL64_DBREADER_ERR_LINK_RANGE},
        {RecAt(4) + kLink, -3, QEL64_DBREADER_ERR_LINK_RANGE},
        {RecAt(4) + kLink, 0x7FFFFFFF, QEL64_DBREADER_ERR_LINK_RANGE},
        {RecAt(3) + kSearch, 8, QEL64_DBREADER_ERR_SEARCH_RANGE},
        {RecAt(3) + kSearch, -2, QEL64_DBREADER_ERR_SEARCH_RANGE},
        {RecAt(3) + kSearch, -4, QEL64_DBREADER_ERR_SEARCH_RANGE},
        {kFixed + 8 * kRecord - 276 + 4 * 35, 8, QEL64_DBREADER_ERR_START_RANGE},
        {kFixed + 8 * kRecord - 276 + 4 * 0, -2, QEL64_DBREADER_ERR_START_RANGE},
    };
    for (const auto &c : cases) {
        std::string image = base;
        Put32(image, c.offset, c.value);
        EXPECT_EQ(OpenResult(image), c.expected) << "offset " << c.offset << " = " << c.value;
    }
    std::string image = base;
    // b_hash is a single byte, so it is patched apart from the 32-bit cases. There are 69 buckets,
    // 0 to 68, which makes 69 the first value out of range.
    image[RecAt(5) + kHash] = 69;
    EXPECT_EQ(OpenResult(image), QEL64_DBREADER_ERR_HASH_RANGE);
}

/* A patch of 32-bit fields that opens cleanly but breaks an invariant: the
 * check must report the named finding, and lookups must end. */
struct InvariantCase {
    const char *what;
    // Pairs of a byte offset and the 32-bit value written there. Some faults need several, so that
    // the rest of the chain or bucket stays in order.
    std::vector<std::pair<size_t, int>> patches;
    int result;
    // The record the finding names. For the codes about start entries it is a bucket number: 35
    // with other 2 means that entry 35 should be record 2.
    int record;
    // The second record of the finding, or -1 when it has none, as for a form that no chain
    // reaches.
    int other;
};

TEST_F(DBReaderFaults, BrokenInvariantsAreFoundAndLookupsEnd) {
    // The table is the last 276 bytes. In the 883-byte image it starts at 607, so entry 35 is at
    // 607 + 140 = 747 and entry 12 at 607 + 48 = 655.
    size_t t35 = base.size() - 276 + 4 * 35, t12 = base.size() - 276 + 4 * 12;
    // A chain runs by falling priority and, among equals, by rising index; a bucket lists its
    // heads by rising index. In the first case push becomes 2 -> 1 -> 4 -> 1: record 1 is reached
    // again from record 4, hence the finding 1, 4. In the last one record 1 ends the chain and
    // record 4 is hung behind test in bucket 35, so push has the two heads 2 and 4.
    const InvariantCase cases[] = {
        {"chain cycle", {{RecAt(4) + kLink, 1}}, QEL64_DBREADER_ERR_CHAIN_CYCLE, 1, 4},
        {"chain back to its head", {{RecAt(4) + kLink, 2}}, QEL64_DBREADER_ERR_CHAIN_CYCLE, 2, 4},
        {"bucket cycle", {{RecAt(3) + kSearch, 2}}, QEL64_DBREADER_ERR_BUCKET_CYCLE, 2, 3},
        {"bucket loops on itself", {{RecAt(3) + kSearch, 3}}, QEL64_DBREADER_ERR_BUCKET_CYCLE, 3, 3},
        {"priority rises", {{RecAt(1) + kPrio, 30}}, QEL64_DBREADER_ERR_CHAIN_ORDER, 1, 2},
        {"equal priorities by falling index",
         {{RecAt(2) + kLink, 4}, {RecAt(4) + kLink, 1}, {RecAt(1) + kLink, -1}},
         QEL64_DBREADER_ERR_CHAIN_ORDER,
         1,
         4},
        {"form dropped from its chain", {{RecAt(1) + kLink, -1}}, QEL64_DBREADER_ERR_UNREACHED, 4, -1},
        {"chain into another head", {{RecAt(4) + kLink, 3}}, QEL64_DBREADER_ERR_CHAIN_HEAD, 3, 4},
        {"form on two chains", {{RecAt(4) + kLink, 7}}, QEL64_DBREADER_ERR_CHAIN_SHARED, 7, 0},
        {"chain into another mnemonic",
         {{RecAt(0) + kLink, -1}, {RecAt(4) + kLink, 7}},
         QEL64_DBREADER_ERR_CHAIN_NAME,
         7,
         4},
        {"bucket into a member", {{RecAt(3) + kSearch, 4}}, QEL64_DBREADER_ERR_BUCKET_MEMBER, 4, 3},
        {"bucket heads by falling index",
         {{RecAt(0) + kSearch, 6}, {RecAt(6) + kSearch, 5}, {RecAt(5) + kSearch, -3}},
         QEL64_DBREADER_ERR_BUCKET_ORDER,
         5,
         6},
        {"bucket into another hash", {{RecAt(3) + kSearch, 5}}, QEL64_DBREADER_ERR_BUCKET_HASH, 5, 3},
        {"bucket cut short", {{RecAt(2) + kSearch, -3}}, QEL64_DBREADER_ERR_HEAD_UNREACHED, 3, -1},
        {"start is not the smallest head", {{t35, 3}}, QEL64_DBREADER_ERR_START_WRONG, 35, 2},
        {"start is a member", {{t35, 1}}, QEL64_DBREADER_ERR_START_NOT_HEAD, 35, 1},
        {"empty start of a used bucket", {{t12, -1}}, QEL64_DBREADER_ERR_START_WRONG, 12, 0},
        {"second head of one mnemonic",
         {{RecAt(1) + kLink, -1}, {RecAt(4) + kSearch, -3}, {RecAt(3) + kSearch, 4}},
         QEL64_DBREADER_ERR_DUP_MNEMONIC,
         4,
         2},
    };
    for (const InvariantCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = base;
        for (const auto &patch : c.patches)
            Put32(image, patch.first, patch.second);
        Qel64_Intel64db_Reader s_db;
        // All patched values are in range, so the open must accept them. It checks ranges only,
        // and the relations between records are left to the full check.
        ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
        Qel64_Intel64db_CheckReport s_report;
        int result = Qel64_Intel64_DBReader_Check(&s_db, &s_report);
        EXPECT_NE(result, QEL64_DBREADER_OK);
        ASSERT_GT(s_report.i_kept, 0);
        EXPECT_EQ(result, s_report.s_finding[0].i_result);
        // One patch can break several rules at once, so the finding named by the case need not be
        // the first. It only has to be among those kept.
        bool found = false;
        for (int k = 0; k < s_report.i_kept; k++) {
            const Qel64_Intel64db_Finding &f = s_report.s_finding[k];
            found = found || (f.i_result == c.result && f.i_record == c.record && f.i_other == c.other);
        }
        EXPECT_TRUE(found) << "first finding " << s_report.s_finding[0].i_result << " at "
                           << s_report.s_finding[0].i_record;
        for (const char *name : {"push", "test", "nop", "rol", "shr", "pop", "qz"}) {
            int count = -1;
            // No buffer and a capacity of 0 ask for the count alone. The walk still has to follow
            // the whole chain, so it meets the same cycles.
            int r = Qel64_Intel64_DBReader_Lookup(&s_db, name, nullptr, 0, &count);
            EXPECT_TRUE(r == QEL64_DBREADER_OK || r == QEL64_DBREADER_NOT_FOUND ||
                        r == QEL64_DBREADER_ERR_BUCKET_CYCLE || r == QEL64_DBREADER_ERR_BUCKET_MEMBER ||
                        r == QEL64_DBREADER_ERR_CHAIN_CYCLE)
                << name << " " << r;
            // There are 8 records, so a larger count would mean that a form was counted twice on a
            // loop.
            EXPECT_LE(count, 8);
        }
        Qel64_Intel64_DBReader_Close(&s_db);
    }
}

TEST_F(DBReaderFaults, IndexIsBuiltOnlyOverASoundFile) {
    /* A chain cycle push 2 -> 1 -> 2: the index refuses it with the check's
     * code, and lookups keep walking the buckets with their own codes. */
    std::string image = base;
    Put32(image, RecAt(1) + kLink, 2);
    Qel64_Intel64db_Reader s_db;
    ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
    EXPECT_EQ(Qel64_Intel64_DBReader_BuildIndex(&s_db), QEL64_DBREADER_ERR_CHAIN_CYCLE);
    EXPECT_EQ(s_db.p_index, nullptr);
    int count = 0;
    EXPECT_EQ(Qel64_Intel64_DBReader_Lookup(&s_db, "push", nullptr, 0, &count),
              QEL64_DBREADER_ERR_CHAIN_CYCLE);
    Qel64_Intel64_DBReader_Close(&s_db);
    Qel64_Intel64db_Reader s_closed;
    // Ten bytes fail at the length. This gives a reader that was never open but has been set up by
    // the failed call, which BuildIndex may then look at.
    ASSERT_EQ(OpenImage(&s_closed, std::string(10, 'x')), QEL64_DBREADER_ERR_TRUNCATED);
    EXPECT_EQ(Qel64_Intel64_DBReader_BuildIndex(&s_closed), QEL64_DBREADER_ERR_NOT_OPEN);
}

TEST_F(DBReaderFaults, LookupOnACycleEndsWithItsCode) {
    std::string image = base;
    // push now runs 2 -> 1 -> 4 -> 1 and so on. The loop does not pass through the head, so
    // watching for a return to record 2 would not end the walk.
    Put32(image, RecAt(4) + kLink, 1);
    Qel64_Intel64db_Reader s_db;
    ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
    int count = -1;
    EXPECT_EQ(Qel64_Intel64_DBReader_Lookup(&s_db, "push", nullptr, 0, &count),
              QEL64_DBREADER_ERR_CHAIN_CYCLE);
    Qel64_Intel64_DBReader_Close(&s_db);

    /* Bucket 35 as a loop 3 -> 3: a name of hash 35 that is not test walks it. */
    image = base;
    Put32(image, RecAt(2) + kSearch, 3);
    Put32(image, RecAt(3) + kSearch, 3);
    ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
    // The chains come from the undamaged base. The name must be absent because a lookup of test
    // would match at record 3 and stop before following the loop.
    std::string absent = AbsentName(35, ExpectedChains(base));
    ASSERT_FALSE(absent.empty());
    EXPECT_EQ(Qel64_Intel64_DBReader_Lookup(&s_db, absent.c_str(), nullptr, 0, &count),
              QEL64_DBREADER_ERR_BUCKET_CYCLE);
    Qel64_Intel64_DBReader_Close(&s_db);
}

TEST_F(DBReaderFaults, RecordFieldsOutsideTheCompilersValues) {
    const struct {
        const char *what;
        size_t offset;
        std::string bytes;
        int result;
    } cases[] = {
        {"wrong b_hash", RecAt(1) + kHash, "\x24", QEL64_DBREADER_ERR_BAD_HASH},
        {"upper-case mnemonic", RecAt(3) + kName, "T", QEL64_DBREADER_ERR_NAME},
        {"garbage after the mnemonic", RecAt(3) + kName + 10, "z", QEL64_DBREADER_ERR_NAME},
        {"comma in the mnemonic", RecAt(3) + kName + 1, ",", QEL64_DBREADER_ERR_NAME},
        {"newline in the mnemonic", RecAt(3) + kName + 1, "\n", QEL64_DBREADER_ERR_NAME},
        {"duplication flag 2", RecAt(0) + kDup, "\x02", QEL64_DBREADER_ERR_FIELD},
        {"restriction 3", RecAt(0) + 60, "\x03", QEL64_DBREADER_ERR_FIELD},
    };
    // These bytes pass the open and are caught by the check alone. 0x24 is 36, a bucket number in
    // range, but record 1 is a push and belongs to 35. The stray z lies behind the four letters of
    // test, so the unused bytes of the name field are checked too.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = base;
        // The replacement is as long as what it replaces, so no later offset moves and the image
        // keeps its size.
        image.replace(c.offset, c.bytes.size(), c.bytes);
        Qel64_Intel64db_Reader s_db;
        ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
        Qel64_Intel64db_CheckReport s_report;
        EXPECT_EQ(Qel64_Intel64_DBReader_Check(&s_db, &s_report), c.result);
        Qel64_Intel64_DBReader_Close(&s_db);
    }
}

TEST_F(DBReaderFaults, FindingsAreCountedBeyondWhatIsKeptAndFormatted) {
    /* Every b_hash wrong in a table of 100 one-form mnemonics. */
    std::vector<std::string> names;
    for (int k = 0; k < 100; k++)
        names.push_back("m" + std::to_string(k));
    std::string image = BuildHeads(names);
    // Adding 1 modulo 69 gives a hash that differs from the right one but stays within 0 to 68 (68
    // becomes 0), so the image still opens.
    for (int k = 0; k < 100; k++)
        image[RecAt(k) + kHash] = static_cast<char>((image[RecAt(k) + kHash] + 1) % 69);
    Qel64_Intel64db_Reader s_db;
    ASSERT_EQ(OpenImage(&s_db, image), QEL64_DBREADER_OK);
    Qel64_Intel64db_CheckReport s_report;
    EXPECT_EQ(Qel64_Intel64_DBReader_Check(&s_db, &s_report), QEL64_DBREADER_ERR_BAD_HASH);
    // At least 100 and not exactly 100, because a wrong hash may also break the rules of the
    // bucket that holds the record. i_findings goes on counting after the list of kept findings is
    // full.
    EXPECT_GE(s_report.i_findings, 100);
    EXPECT_EQ(s_report.i_kept, QEL64_DBREADER_FINDINGS_MAX);
    Qel64_Intel64_DBReader_Close(&s_db);

    char text[QEL64_DBREADER_FINDING_TEXT_MAX];
    // The fields are the code, the record and the other record. The other one is printed in
    // brackets at the end, and -1 leaves that part out, as f2 shows. For a start-entry code the
    // number is printed as a table entry.
    Qel64_Intel64db_Finding f1 = {QEL64_DBREADER_ERR_CHAIN_CYCLE, 4, 1};
    Qel64_Intel64_DBReader_FormatFinding(&f1, text);
    EXPECT_STREQ(text, "record 4: chain cycle: a form is reached twice (record 1)");
    Qel64_Intel64db_Finding f2 = {QEL64_DBREADER_ERR_START_WRONG, 35, -1};
    Qel64_Intel64_DBReader_FormatFinding(&f2, text);
    EXPECT_STREQ(text, "hash-start entry 35: hash-start entry is not the smallest chain head of its bucket");
    for (int code = 0; code <= 40; code++)
        EXPECT_NE(Qel64_Intel64_DBReader_ResultText(code), nullptr);
}

TEST_F(DBReaderFaults, RandomByteDamageNeverCrashesOrHangs) {
    // The fixed seed gives the same random numbers on each run, so a round that fails can be
    // repeated.
    std::mt19937 rng(12345);
    int opened = 0;
    for (int round = 0; round < 3000; round++) {
        std::string image = base;
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; k++) {
            /* Mostly the link fields and the table, where damage survives open. */
            size_t at = rng() % 2 ? RecAt(static_cast<int>(rng() % 8)) + kLink + rng() % 9
                                  : base.size() - 276 + rng() % 276;
            // One change in four is moved to any byte of the image, the header included. Most of
            // those in the header end at the open.
            if (rng() % 4 == 0)
                at = rng() % image.size();
            // Three values in four are 0 to 11, close to the valid indexes 0 to 7, so that many
            // damaged links pass the range checks and lead the walks astray. The rest are random
            // bytes.
            image[at] = static_cast<char>(rng() % 4 == 0 ? rng() : (rng() % 12));
        }
        Qel64_Intel64db_Reader s_db;
        if (OpenImage(&s_db, image) != QEL64_DBREADER_OK)
            continue;
        opened++;
        Qel64_Intel64db_CheckReport s_report;
        // The result does not matter here, since the damage may or may not break a rule. The call
        // only has to return.
        Qel64_Intel64_DBReader_Check(&s_db, &s_report);
        for (const char *name : {"push", "test", "nop", "rol", "shr", "zzz"}) {
            int forms[8], count = 0;
            Qel64_Intel64_DBReader_Lookup(&s_db, name, forms, 8, &count);
            EXPECT_LE(count, 8);
        }
        Qel64_Intel64_DBReader_Close(&s_db);
    }
    // Guards the test itself: if nearly all images were refused at the open, the check and the
    // lookups would hardly have run.
    EXPECT_GT(opened, 100);
}

} // namespace
