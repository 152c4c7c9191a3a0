/* test_dbfile.cpp - the database file header (qel64_intel64_dbfile): the 39
 * bytes the header writer puts out, built here from the format's own
 * numbers, and its result when the stream fails. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel64_intel64_dbfile.h"
#include "test_support.h"

namespace {

/* The header bytes through Qel64_Intel64_WriteDBFileHeader, or "" when it
 * does not return 0. */
std::string WrittenHeader(int i_csvlines) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    if (fp == nullptr)
        return "";
    int i_result = Qel64_Intel64_WriteDBFileHeader(fp, i_csvlines);
    std::fclose(fp);
    std::string bytes(buf, len);
    std::free(buf);
    return i_result == 0 ? bytes : "";
}

TEST(DBFileHeader, WrittenBytes) {
    /* w_lines holds the record count's low 16 bits. */
    const struct {
        int count;
        unsigned lines;
    } cases[] = {{0, 0}, {5, 5}, {1974, 1974}, {65535, 65535}, {65536, 0}, {65536 + 7, 7}, {INT_MAX, 0xFFFF}};
    for (const auto &c : cases) {
        std::string bytes = WrittenHeader(c.count);
        ASSERT_EQ(bytes.size(), qel64dbimage::kHeader) << c.count;
        EXPECT_EQ(bytes, qel64dbimage::HeaderBytes(c.lines)) << c.count;
        /* Bytes 0-15: 15 characters and one zero byte; 16-18: 10 64 86;
         * 19-34: 16 characters, no zero byte; 35-36: 10 00. */
        EXPECT_EQ(bytes.substr(0, 16), std::string("QelOrbit64 BSD \0", 16));
        EXPECT_EQ(bytes.substr(16, 3), "\x10\x64\x86");
        EXPECT_EQ(bytes.substr(19, 16), "INTEL64 NIMONIC ");
        EXPECT_EQ(bytes.substr(35, 2), std::string("\x10\x00", 2));
        EXPECT_EQ(qel64test::U16At(bytes, 37), c.lines);
    }
}

TEST(DBFileHeader, FailedWriteShowsInTheStreamsErrorState) {
    /* The writer returns 0 whatever the write did; the failure is left in
     * the stream's error state, which the compile driver checks. */
    qel64test::DeviceName s_full("/dev/full");
    ASSERT_FALSE(s_full.path.empty()) << "/dev/full is no character device on this machine";
    FILE *fp = std::fopen(s_full.path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::setvbuf(fp, nullptr, _IONBF, 0); /* the write reaches the device at once */
    EXPECT_EQ(Qel64_Intel64_WriteDBFileHeader(fp, 3), 0);
    EXPECT_TRUE(std::ferror(fp));
    std::fclose(fp);
}

} // namespace
