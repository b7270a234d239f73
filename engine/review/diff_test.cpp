/*
 * Table-driven checks of the three diff text functions: each test walks an array of cases and
 * compares the result with the expected value, streaming the case's line or name so that a failing
 * expectation says which case broke.
 */
#include "engine/review/diff.hpp"

#include <gtest/gtest.h>

namespace nimbrell::diff {
namespace {

using Starts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The two 64-bit cases fix the upper bound: from_chars rejects one past the largest unsigned
// 64-bit value as out of range, so only 18446744073709551615 reads; in "@@ -+4 +2 @@" the piece
// "-+4" leaves "+4", whose '+' read_start drops.
TEST(HunkHeader, ReadsBothStartsOrNothing) {
    struct Case {
        std::string_view line;
        Starts expected;
    };
    Case const cases[] = {
        {"@@ -10,3 +12,4 @@ fn main()", std::pair{10u, 12u}},
        {"@@ -0,0 +1,2 @@", std::pair{0u, 1u}},
        {"@@ -5 +7 @@", std::pair{5u, 7u}},
        {"@@ -1,2 -3,4 +5 @@", std::pair{3u, 5u}},        // the later piece of a side wins
        {"@@ -1,2 +x +5 @@", std::pair{1u, 5u}},          // ... failure included, then success
        {"@@ -1,2 +5 +x @@", std::nullopt},               // ... and the other way round
        {"@@ -+4 +2 @@", std::pair{4u, 2u}},              // an optional '+' before the digits
        {"@@ -1,2 +3,4", std::nullopt},                   // no closing marker
        {"@@ -1 @@", std::nullopt},                       // one side only
        {"@@ - +1 @@", std::nullopt},                     // an empty number
        {"@@ -18446744073709551616 +1 @@", std::nullopt}, // 2^64
        {"@@ -18446744073709551615 +1 @@", std::pair{18446744073709551615u, 1u}},
        {"@@ -1a +1 @@", std::nullopt},
        {"@", std::nullopt},
        {" @@ -1 +1 @@", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_hunk_header(c.line), c.expected) << c.line;
}

TEST(NumberDiffLines, NumbersHunkLinesAndCopiesTheRest) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view expected;
    };
    // The "--- x" case shows that a removed line whose text starts with "-- " matches a header
    // prefix and ends numbering; "one line feed" splits into two empty pieces, and the final
    // pop_back drops the line feed after the second.
    Case const cases[] = {
        {"context, removed, added", "@@ -10,3 +12,4 @@ fn f()\n ctx\n-old\n+new1\n+new2\n",
         "@@ -10,3 +12,4 @@ fn f()\n12:  ctx\n11: -old\n13: +new1\n14: +new2\n"},
        {"new file", "@@ -0,0 +1,2 @@\n+a\n+b", "@@ -0,0 +1,2 @@\n1: +a\n2: +b"},
        {"broken header stops numbering until the next one", "@@ -1,2 +1,2\n a\n-b\n@@ -7 +9 @@\n c\n",
         "@@ -1,2 +1,2\n a\n-b\n@@ -7 +9 @@\n9:  c\n"},
        {"removed line starting with -- reads as a header", "@@ -1,3 +1,3 @@\n a\n--- x\n-b\n+c\n",
         "@@ -1,3 +1,3 @@\n1:  a\n--- x\n-b\n+c\n"},
        {"empty input", "", ""},
        {"one line feed", "\n", "\n"},
        {"empty lines inside a hunk do not move the counters", "@@ -1 +1 @@\n\n a\n", "@@ -1 +1 @@\n\n1:  a\n"},
        {"no-newline marker copied, counters kept", "@@ -3 +3 @@\n-x\n\\ No newline at end of file\n+y\n",
         "@@ -3 +3 @@\n3: -x\n\\ No newline at end of file\n3: +y\n"},
        {"carriage returns stay in the line", "@@ -1 +1 @@\r\n-a\r\n+b\r\n", "@@ -1 +1 @@\r\n1: -a\r\n1: +b\r\n"},
        {"lines before any hunk", "diff --git a/x b/x\nsome text\n+not numbered\n",
         "diff --git a/x b/x\nsome text\n+not numbered\n"},
        {"a header line ends the hunk", "@@ -1 +1 @@\n a\nindex 1..2\n b\n", "@@ -1 +1 @@\n1:  a\nindex 1..2\n b\n"},
    };
    for (Case const& c : cases) EXPECT_EQ(number_diff_lines(c.input), c.expected) << c.name;
}

// In "a/a b.bin b/a b.bin" the header splits at its middle byte (19 bytes, half 9), so a name with
// a space still reads, while "a/old x.rs b/new x.rs" has differing sides, gives no header path and
// leaves "rename to" to name the file.
TEST(ChangedFiles, NewPathsInFirstOrderWithoutDeletedFiles) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        {"rename lists the new path", "--- a/old.rs\n+++ b/new.rs\n", {"new.rs"}},
        {"deleted file", "--- a/gone.rs\n+++ /dev/null\n", {}},
        {"same path twice", "+++ b/a.rs\n+++ b/c.rs\n+++ b/a.rs\n", {"a.rs", "c.rs"}},
        {"carriage return and white space", "+++  b/w.ts \r\n", {"w.ts"}},
        {"nothing after the prefix", "+++ b/\n+++ \n", {}},
        {"no prefix", "+++ plain.txt\n", {"plain.txt"}},
        // Sections that print no "+++ " line still change a file.
        {"pure rename",
         "diff --git a/old x.rs b/new x.rs\nsimilarity index 100%\nrename from old x.rs\nrename to new x.rs\n",
         {"new x.rs"}},
        {"mode change", "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n", {"run.sh"}},
        {"binary change",
         "diff --git a/a b.bin b/a b.bin\nindex 1..2 100644\nBinary files a/a b.bin and b/a b.bin differ\n",
         {"a b.bin"}},
        {"binary deletion",
         "diff --git a/x.bin b/x.bin\ndeleted file mode 100644\nBinary files a/x.bin and /dev/null differ\n",
         {}},
        {"header and +++ name one file once",
         "diff --git a/x b/x\n--- a/x\n+++ b/x\ndiff --git a/y b/y\nold mode 1\n",
         {"x", "y"}},
    };
    // Expected vectors are in first-appearance order, so a change of order fails even when the
    // same paths are listed.
    for (Case const& c : cases) EXPECT_EQ(changed_files(c.input), c.expected) << c.name;
}

} // namespace
} // namespace nimbrell::diff
