/* test_dbtool_checktable.cpp - qelasm_dbtool check-table: the exact finding
 * lines for each trap of the table format, silence on the tables the project
 * writes, agreement of its column kinds with the record reader, and the
 * command's statuses. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbtool.h"
#include "test_support.h"

using qel64test::RunTool;
using qel64test::ToolResult;

namespace {

/* The 25 columns of a clean data line; index 0 is column 1. */
std::vector<std::string> NopColumns() {
    // This line is the base of the table lines built below. Column 25 holds a plain x so that
    // column 24 never touches the newline: a restriction there would otherwise take the newline
    // into its text. The 25 texts come to 32 bytes, and with 24 commas the line is 56 bytes long
    // before its ending.
    return {"1", "0", "0", "1", "90", "0", "0", "-1", "-1", "-1", "0", "0", "NOP",
            "0", "0", "-", "-", "-",  "-", "-", "-",  "+",  "10", "-", "x"};
}

// Puts commas between columns only, so the line ending is entirely the caller's choice: "" gives a
// last line without a newline, "\r\n" a carriage return, and ",\n" a trailing comma.
std::string Join(const std::vector<std::string> &cols, const std::string &end = "\n") {
    std::string line;
    for (size_t i = 0; i < cols.size(); i++)
        line += (i ? "," : "") + cols[i];
    return line + end;
}

/* The clean line with column col (1-based) replaced. */
std::string NopWith(int col, const std::string &text, const std::string &end = "\n") {
    std::vector<std::string> cols = NopColumns();
    // The index is not checked, so col has to lie between 1 and 25. Only this column changes,
    // which is what lets StartOf work from the clean line alone.
    cols[static_cast<size_t>(col - 1)] = text;
    return Join(cols, end);
}

/* The first n columns of the clean line. */
std::string NopFirst(size_t n, const std::string &end = "\n") {
    std::vector<std::string> cols = NopColumns();
    // A count below 25 drops columns from the end, and the line then ends without a comma. The
    // callers pass 23 or 25; a larger count would add empty columns, which show up as trailing
    // commas.
    cols.resize(n);
    return Join(cols, end);
}

/* The 1-based byte where column col of NopWith(col, ...) starts. */
size_t StartOf(int col) {
    // Counting starts at 1 and adds each earlier column's length plus its comma. For column 5 that
    // is 1 + 4 * (1 + 1) = 9. The text put into col itself has no influence, since NopWith leaves
    // the columns before it alone.
    size_t pos = 1;
    std::vector<std::string> cols = NopColumns();
    for (int i = 1; i < col; i++)
        pos += cols[static_cast<size_t>(i - 1)].size() + 1;
    return pos;
}

// What one run of the checker gives back. findings is the returned count of warnings and errors
// together, errors is the part of them that are errors, and out is the printed text with one line
// for each finding.
struct Checked {
    long long findings;
    long long errors;
    std::string out;
};

/* check-table over the bytes of a table named t.csv. */
Checked Check(const std::string &table) {
    FILE *fp_src = qel64test::Stream(table);
    char *buf = nullptr;
    size_t len = 0;
    // The stream allocates buf itself and updates buf and len on a flush or a close, so neither
    // may be used before fp_out is closed.
    FILE *fp_out = open_memstream(&buf, &len);
    Checked c;
    int err = 0;
    // The count starts at -1, which no expected count equals, so a call that never sets it cannot
    // pass for a run with zero errors.
    c.errors = -1;
    c.findings = Qel64_Intel64_DBTool_CheckTableStream(fp_src, "t.csv", fp_out, &c.errors, &err);
    // Closing has to come before the copy below: it writes out what is still buffered and makes
    // buf and len final. The buffer stays allocated after the close and belongs to this function,
    // which frees it once the text is copied.
    std::fclose(fp_out);
    std::fclose(fp_src);
    c.out.assign(buf, len);
    std::free(buf);
    return c;
}

// Builds one expected finding line in the form name:line:column, with the table name that Check
// passes. At(1, 9, "warning: w") gives "t.csv:1:9: warning: w" and a newline. Cases with several
// findings join such lines in the order the checker prints them.
std::string At(int line, size_t col, const std::string &rest) {
    return "t.csv:" + std::to_string(line) + ":" + std::to_string(col) + ": " + rest + "\n";
}

TEST(CheckTable, CleanTablesHaveNoFindings) {
    // Each entry is a whole table, and many are near misses of a trap tested further down. 0090
    // has more than two hex digits but loses only zeros, while f05 loses an f and is reported; a
    // comma directly before the newline is silent, while ",more" after column 25 makes a 26th
    // column.
    const std::string cases[] = {
        "", "# a comment, with commas,,, and 0F\n" + NopFirst(25),
        NopFirst(25) + NopFirst(25, ""),            /* a last line without its newline */
        NopFirst(25, "\r\n"),                       /* a carriage return before the newline */
        NopWith(24, "d64") + NopWith(24, "f64"),    /* the description column follows */
        NopWith(5, "0090") + NopWith(6, "ff"),      /* leading zeros; 0xff written as ff */
        NopWith(13, "PUSH") + NopWith(25, "a b c"), /* case of the mnemonic; free text after 24 */
        NopFirst(25, ",\n"),                        /* a comma before the newline makes no 26th column */
        NopWith(22, "-") + NopWith(16, "r15d") + NopWith(17, "dq"),
        /* every prefix, and REX and opcode counts at the ends of their ranges */
        NopWith(2, "f0") + NopWith(2, "f2") + NopWith(2, "f3") + NopWith(2, "2e") + NopWith(2, "36") +
            NopWith(2, "3e") + NopWith(2, "26") + NopWith(2, "64") + NopWith(2, "65") + NopWith(2, "66") +
            NopWith(2, "67") + NopWith(3, "40") + NopWith(3, "4f") + NopWith(4, "3"),
        "#" + std::string(509, 'c') + "\n", /* a comment of 510 bytes is one line */
    };
    for (const std::string &table : cases) {
        Checked c = Check(table);
        // The count and the text are checked separately, so a finding that is counted but not
        // printed, or printed but not counted, fails as well.
        EXPECT_EQ(c.findings, 0) << table;
        EXPECT_EQ(c.out, "") << table;
    }
    /* A 511-byte line at the very end without a newline is one line. */
    std::string line = NopWith(25, "x");
    // Takes off the newline, which leaves 56 bytes; the next step adds 455 more to the description
    // to reach exactly 511. This is the largest piece the compiler reads as one line, so one byte
    // more would bring the finding for long lines.
    line = line.substr(0, line.size() - 1);
    line += std::string(511 - line.size(), 'x');
    // Guards the boundary itself: a shorter line would pass the check below without testing the
    // limit.
    ASSERT_EQ(line.size(), 511u);
    Checked c = Check(line);
    EXPECT_EQ(c.out, "");
}

/* What dump --csv writes for every test table, and the shipped table,
 * which the project keeps clean. */
TEST(CheckTable, WrittenAndShippedTablesAreClean) {
    qel64test::TempDir dir;
    // Each table goes through the compiler and back to text before it is checked, so the subject
    // is the text that dump writes and not the source in the list. The name t is used again for
    // every table, so each dump has to follow its own compile.
    for (const auto &table : qel64dbimage::TestTables()) {
        SCOPED_TRACE(table.first);
        ASSERT_FALSE(qel64dbimage::Compile(dir, table.second, "t").empty());
        ToolResult r = RunTool({"dump", "--csv", dir.Path("t.bin")});
        ASSERT_EQ(r.status, 0) << r.err;
        /* The generated tables hold random prefix, REX and opcode counts,
         * which a finding names as values no instruction holds; the text
         * itself has no trap. */
        std::istringstream findings(Check(r.out).out);
        // Findings are allowed here only if they carry this phrase, which belongs to values such
        // as a REX byte outside 40 to 4f. Any other finding would mean that dump writes text with
        // a trap in it. With no findings the loop does not run and the table passes.
        for (std::string line; std::getline(findings, line);)
            EXPECT_NE(line.find("; the encoder never takes the form"), std::string::npos) << line;
    }
    std::string shipped = qel64test::ReadFile(std::string(QEL64_SOURCE_DIR) + "/tables/intel64.csv");
    // An empty table has no findings either, so without this check an empty read of the shipped
    // table would pass as clean.
    ASSERT_FALSE(shipped.empty());
    Checked c = Check(shipped);
    EXPECT_EQ(c.findings, 0);
    EXPECT_EQ(c.out, "");
}

/* One trap per case: the line as written and the exact finding lines. */
TEST(CheckTable, EachTrapGetsItsFinding) {
    qel64test::TempDir dir;
    /* A 24-column line that ends in a restriction keyword, and the column of
     * its end (the newline, or the carriage return before it). */
    const std::string d64_line = NopFirst(23, ",d64\n"), f64_line = NopFirst(23, ",f64\r\n");
    // Both are 1-based positions of the byte that ends the restriction. The first 23 columns take
    // 52 bytes, so d64_line is 57 bytes long with its newline at byte 57. f64_line is 58 bytes
    // long, and one less gives its carriage return, also at byte 57.
    const size_t d64_end = d64_line.size(), f64_end = f64_line.size() - 1;
    // The description starts at byte 56, so the line is 55 + 600 + 1 = 656 bytes with its newline.
    // The first piece ends at byte 511 with all 25 columns read; the other 145 bytes form a second
    // piece with a single column, whose error stands at byte 656.
    const std::string long_line = NopWith(25, std::string(600, 'd'));
    // The expected text is compared whole, so a case also fails on an additional finding, a
    // missing one or a different order. Positions come from StartOf and from line sizes where they
    // depend on the clean line, so they follow a change of its columns.
    const struct {
        const char *what;
        std::string table;
        std::string out;
    } cases[] = {
        {"upper-case hex", NopWith(5, "0F"),
         At(1, StartOf(5),
            "warning: column 5 (opcode1): '0F' is upper-case hex; hex columns take lower-case digits only: "
            "read as 0xff; write '0f'")},
        {"0x hex", NopWith(2, "0x66"),
         At(1, StartOf(2),
            "warning: column 2 (prefix): '0x66' has a 0x prefix, which hex columns do not take: read as "
            "0xff; write '66'")},
        {"upper-case 0X hex", NopWith(11, "0X9B"),
         At(1, StartOf(11),
            "warning: column 11 (fpu): '0X9B' has a 0x prefix, which hex columns do not take: read as "
            "0xff; write '9b'")},
        {"three hex digits", NopWith(6, "f05"),
         At(1, StartOf(6),
            "warning: column 6 (opcode2): 'f05' has more than two hex digits, of which the last two count: "
            "read as 0x05")},
        {"no hex at all", NopWith(3, "-1"),
         At(1, StartOf(3), "warning: column 3 (rex): '-1' is not a hex number: read as 0xff")},
        {"a REX byte that is a prefix", NopWith(3, "66"),
         At(1, StartOf(3),
            "warning: column 3 (rex): '66' is no REX byte (0 for none, or 40 to 4f); the encoder never takes "
            "the form")},
        {"a prefix byte that is a REX", NopWith(2, "48"),
         At(1, StartOf(2),
            "warning: column 2 (prefix): '48' is no x86 prefix byte (0 for none, or f0 f2 f3 2e 36 3e 26 64 "
            "65 "
            "66 67); the encoder never takes the form")},
        {"no opcode byte", NopWith(4, "0"),
         At(1, StartOf(4),
            "warning: column 4 (opcodes): '0' is no count of opcode bytes (1 to 3); the encoder never takes "
            "the form")},
        {"more opcode bytes than a form holds", NopWith(4, "2147483647"),
         At(1, StartOf(4),
            "warning: column 4 (opcodes): '2147483647' is no count of opcode bytes (1 to 3); the encoder "
            "never takes the form")},
        {"restriction before the newline", d64_line,
         At(1, StartOf(24),
            "warning: column 24 (restrict): 'd64' is directly followed by the newline, which the column's "
            "text then holds: read as none; end the line with a description column (,x)") +
             At(1, d64_end,
                "warning: 24 columns, not 25: the restriction is the last column, so a newline after it "
                "hides it; add a description column")},
        {"restriction before a CRLF", f64_line,
         At(1, StartOf(24),
            "warning: column 24 (restrict): 'f64' is directly followed by the newline, which the column's "
            "text then holds: read as none; end the line with a description column (,x)") +
             At(1, f64_end,
                "warning: 24 columns, not 25: the restriction is the last column, so a newline after it "
                "hides it; add a description column")},
        {"restriction with a space", NopWith(24, " d64"),
         At(1, StartOf(24),
            "warning: column 24 (restrict): ' d64' has spaces around it: read as none; write 'd64'")},
        {"restriction in upper case", NopWith(24, "F64"),
         At(1, StartOf(24),
            "warning: column 24 (restrict): 'F64' is upper-case; the keywords are lower-case: read as none; "
            "write 'f64'")},
        {"method keyword with a space", NopWith(16, "eax "),
         At(1, StartOf(16),
            "error: column 16 (dest): 'eax ' has spaces around it: no method keyword; the compiler refuses "
            "the line; write 'eax'")},
        {"size keyword with a tab", NopWith(19, "\tv"),
         At(1, StartOf(19),
            "error: column 19 (ssize): '\\x09v' has spaces around it: no size keyword; the compiler refuses "
            "the line; write 'v'")},
        {"no keyword", NopWith(20, "EAX"),
         At(1, StartOf(20),
            "error: column 20 (third): 'EAX' is in no keyword table: no method keyword; the compiler "
            "refuses the line")},
        {"mnemonic with a space", NopWith(13, "push "),
         At(1, StartOf(13),
            "warning: column 13 (mnemonic): 'push ' has spaces around it: stored as it stands, so that no "
            "lookup of the mnemonic finds it; write 'push'")},
        {"duplication flag with a space", NopWith(22, " -"),
         At(1, StartOf(22),
            "warning: column 22 (dup): ' -' has spaces around it: read as not set; write '-'")},
        {"duplication flag of another text", NopWith(22, "yes"),
         At(1, StartOf(22), "warning: column 22 (dup): 'yes' is neither '-' nor '+': read as not set")},
        {"decimal with a leading space", NopWith(23, " 10"),
         At(1, StartOf(23),
            "warning: column 23 (priority): ' 10' has spaces around it: read as 0; write '10'")},
        {"decimal with a tail", NopWith(8, "3x"),
         At(1, StartOf(8), "warning: column 8 (mod): '3x' is not a decimal number: read as 3")},
        {"0x in a decimal column", NopWith(4, "0x2"),
         At(1, StartOf(4), "warning: column 4 (opcodes): '0x2' is not a decimal number: read as 0")},
        {"long mnemonic", NopWith(13, "abcdefghijklmnopqrstuvwxyz"),
         At(1, StartOf(13) + 20,
            "warning: column 13 (mnemonic): the mnemonic is longer than 20 bytes: the rest is cut off")},
        {"mnemonic byte from 0x80", NopWith(13, "p\xc3\xbcsh"),
         At(1, StartOf(13) + 1,
            "error: column 13 (mnemonic): a byte from 0x80 up in the mnemonic: the compiler refuses the "
            "line")},
        {"mnemonic with spaces around and a byte from 0x80", NopWith(13, " p\xc3\xbcsh"),
         At(1, StartOf(13),
            "warning: column 13 (mnemonic): ' p\\xc3\\xbcsh' has spaces around it: stored as it stands, so "
            "that no lookup of the mnemonic finds it; write 'p\\xc3\\xbcsh'") +
             At(1, StartOf(13) + 2,
                "error: column 13 (mnemonic): a byte from 0x80 up in the mnemonic: the compiler refuses the "
                "line")},
        {"26 columns", NopFirst(25, ",more\n"),
         At(1, NopFirst(25).size() + 1,
            "warning: 26 columns, not 25: columns from 26 on are ignored; is there a comma too many in one "
            "before?")},
        {"23 columns", NopFirst(23),
         At(1, NopFirst(23).size(),
            "error: 23 columns, not 25: column 24 (restrict) is missing, which the compiler refuses")},
        {"two commas in a row", NopWith(25, "x,,y"),
         At(1, StartOf(25) + 1,
            "warning: 2 commas in a row count as one, as there are no empty columns: every later column is "
            "read 1 place earlier than it stands") +
             At(1, StartOf(25) + 3,
                "warning: 26 columns, not 25: columns from 26 on are ignored; is there a comma too many in "
                "one before?")},
        {"a leading comma", "," + NopFirst(25),
         At(1, 1,
            "warning: the line begins with a comma, which is skipped: every column is read 1 place earlier "
            "than it stands")},
        {"blank line", NopFirst(25) + "\n",
         At(2, 1,
            "error: blank line: every line but a '#' comment is a data line, and this one has no columns; "
            "begin a comment line with '#'")},
        {"blank line of spaces and a CR", "  \r\n" + NopFirst(25),
         At(1, 1,
            "error: blank line: every line but a '#' comment is a data line, and this one has no columns; "
            "begin a comment line with '#'")},
        {"comment after a space", " # note\n",
         At(1, 2,
            "warning: '#' after a space: only a '#' in the first byte makes a comment line; this is a data "
            "line") +
             At(1, 8, "error: 1 column, not 25: column 2 (prefix) is missing, which the compiler refuses")},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# note\n" + NopFirst(25),
         At(1, 1,
            "warning: UTF-8 byte-order mark: the compiler reads it as text of the first line, so a '#' "
            "comment after it is a data line; save the table without it") +
             At(1, 10, "error: 1 column, not 25: column 2 (prefix) is missing, which the compiler refuses")},
        {"byte-order mark before a data line", "\xEF\xBB\xBF" + NopFirst(25),
         At(1, 1,
            "warning: UTF-8 byte-order mark: the compiler reads it as text of the first line, so a '#' "
            "comment after it is a data line; save the table without it")},
        {"zero byte", NopWith(25, std::string("x\0y", 3)),
         At(1, StartOf(25) + 1, "warning: a zero byte: the compiler reads the line up to it only")},
        /* Each piece of 511 bytes is a line to the compiler: the first here
         * has 25 columns, the rest of the line one. */
        {"long data line", long_line + NopWith(5, "0F"),
         At(1, 512,
            "warning: line longer than 510 bytes: the compiler reads it in pieces of 511 bytes, each a line "
            "of its own") +
             At(1, long_line.size(),
                "error: 1 column, not 25: column 2 (prefix) is missing, which the compiler refuses") +
             At(2, StartOf(5),
                "warning: column 5 (opcode1): '0F' is upper-case hex; hex columns take lower-case digits "
                "only: read as 0xff; write '0f'")},
        /* A comment of 1200 bytes: its second and third pieces are data
         * lines. */
        {"long comment line", "#" + std::string(1200, 'c') + "\n" + NopFirst(23),
         At(1, 512,
            "warning: line longer than 510 bytes: the compiler reads it in pieces of 511 bytes, each a line "
            "of its own") +
             At(1, 1023,
                "error: 1 column, not 25: column 2 (prefix) is missing, which the compiler refuses") +
             At(1, 1202,
                "error: 1 column, not 25: column 2 (prefix) is missing, which the compiler refuses") +
             At(2, NopFirst(23).size(),
                "error: 23 columns, not 25: column 24 (restrict) is missing, which the compiler refuses")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Checked r = Check(c.table);
        EXPECT_EQ(r.out, c.out);
        // Both numbers are counted again from the printed text and not from the expected text, so
        // a wrong counter shows up even when the text is wrong too. The long data line, for
        // example, prints three lines of which one is an error, so findings has to be 3 and errors
        // 1.
        long long lines = 0, errors = 0;
        // The search runs from p and the increment steps past the newline just found; without it
        // the same newline would be found forever.
        for (size_t p = 0; (p = r.out.find('\n', p)) != std::string::npos; p++)
            lines++;
        // The colons and spaces around the word tie the match to the severity field, so the word
        // inside a message's own text is not counted.
        for (size_t p = 0; (p = r.out.find(": error: ", p)) != std::string::npos; p++)
            errors++;
        EXPECT_EQ(r.findings, lines);
        EXPECT_EQ(r.errors, errors);
        /* An error line is there exactly when the compiler refuses the table. */
        EXPECT_EQ(qel64dbimage::Compile(dir, c.table, "t").empty(), errors > 0);
    }
}

/* The kinds the checker gives the columns are the record reader's: a column
 * is hex exactly when 0f and 0F read differently, and decimal exactly when
 * 7 and 8 read differently but 7 and 7x do not. */
TEST(CheckTable, ColumnKindsAreTheRecordReaders) {
    // Turns one reading of a changed line into a string that can be compared: the reader's result,
    // a colon and the raw bytes of the record. The size is passed explicitly because the record
    // can hold zero bytes. Two texts read alike exactly when these strings are equal; the reader's
    // printed message is left out.
    auto record = [](int col, const std::string &text) {
        Qel64_Intel64db_FileRecord rec;
        std::string printed;
        int result = qel64test::ReadRecords(NopWith(col, text), &rec, 1, &printed);
        return std::to_string(result) + ":" + std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
    };
    // Asks the checker the same question through its messages: is there a finding that names this
    // column, and does the output hold the given reason? The " (" after the number keeps column 2
    // from matching the text for columns 20 to 25.
    auto reported = [](int col, const std::string &text, const char *why) {
        Checked c = Check(NopWith(col, text));
        return c.out.find("column " + std::to_string(col) + " (") != std::string::npos &&
               c.out.find(why) != std::string::npos;
    };
    int hex = 0, dec = 0;
    // Columns count from 1, so the upper bound is included. Columns before the prefix are not
    // examined.
    for (int col = QEL64_CSV_COL_PREFIX; col <= QEL64_CSV_COLUMNS; col++) {
        SCOPED_TRACE(col);
        // A hex column reads 0f as 0x0f but 0F as 0xff, so the two records differ.
        bool is_hex = record(col, "0f") != record(col, "0F");
        // A decimal column stops at the first byte that is no digit, so 7x reads as 7. The
        // comparison of 7 with 8 is needed to leave out columns that ignore the number: the
        // duplication flag reads 7, 8 and 7x all as not set and would otherwise count as decimal.
        bool is_dec = record(col, "7") != record(col, "8") && record(col, "7") == record(col, "7x");
        // Equality checks both directions: the checker has to warn in every column the reader
        // treats as hex and must not give this warning in any other. The decimal check below works
        // the same way.
        EXPECT_EQ(reported(col, "0F", "is upper-case hex"), is_hex);
        EXPECT_EQ(reported(col, "7x", "is not a decimal number"), is_dec);
        hex += is_hex;
        dec += is_dec;
    }
    // The totals keep the loop from passing for the wrong reason. If the record comparison saw no
    // differences and the checker reported nothing, both sides would agree on false for every
    // column, and only these counts would fail.
    EXPECT_EQ(hex, 6); /* prefix, rex, three opcode bytes, fpu */
    EXPECT_EQ(dec, 8); /* opcodes, mod, reg, rm, bits, option, operands, priority */
}

// Runs the command itself and covers its four statuses: 0 for a clean table or the help text, 1
// for a table that cannot be opened or read, 2 for wrong usage and 3 for findings. Findings go to
// standard output, while failures and usage errors go to standard error.
TEST(CheckTable, CommandStatuses) {
    qel64test::TempDir dir;
    const std::string clean = dir.Path("clean.csv"), two = dir.Path("two.csv");
    qel64test::WriteFile(clean, NopFirst(25));
    // The additional newline makes a blank second line, so the table has one warning and one
    // error. The status is 3 for the two together.
    qel64test::WriteFile(two, NopWith(5, "0F") + "\n");
    ToolResult r = RunTool({"check-table", clean});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK: no findings\n");
    EXPECT_EQ(r.err, "");
    r = RunTool({"check-table", two});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // The name in front of each finding is the path as given on the command line, and the position
    // is that of column 5, byte 9. The closing line counts warnings and errors together.
    EXPECT_EQ(r.out, two + ":1:" + std::to_string(StartOf(5)) +
                         ": warning: column 5 (opcode1): '0F' is upper-case hex; hex columns take lower-case "
                         "digits only: read as 0xff; write '0f'\n" +
                         two +
                         ":2:1: error: blank line: every line but a '#' comment is a data line, and this one "
                         "has no columns; begin a comment line with '#'\n"
                         "2 findings\n");
    /* A table is no database: a compiled file is read as text, and no
     * check of the database format is made. */
    r = RunTool({"check-table", dir.Path("missing.csv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qelasm_dbtool: " + dir.Path("missing.csv") +
                         ": cannot open the table: No such file or directory\n");
    // On Linux a directory can be opened for reading and only the read fails. This case therefore
    // reaches the message for a failed read, where the missing file above stops at the open.
    r = RunTool({"check-table", dir.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qelasm_dbtool: " + dir.path + ": cannot read the table: Is a directory\n");
    // Both files exist, so the status 2 comes from the number of arguments alone. The clean table
    // in first place must not lead to a status of 0.
    r = RunTool({"check-table", clean, two});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qelasm_dbtool: too many arguments for: check-table\n"
                     "Try 'qelasm_dbtool check-table --help'.\n");
    r = RunTool({"check-table", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Usage: qelasm_dbtool check-table TABLE\n"
                     "  check-table TABLE         source-table lines that compile but look mistaken\n");
}

} // namespace
