/*
 * Tests the diff by exact hunk texts, against the -U3 hunks of the diff program, by the 60-line
 * cut, by minimal step counts on random inputs, and by applying hunks back. apply_hunks replays a
 * unified diff on the old text, so a diff can be judged by the text it rebuilds instead of its
 * exact wording.
 */
#include "engine/capabilities/tools/edit/change_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::edit {
namespace {

using namespace std::chrono_literals;

// A find result of npos is clamped to the last index, so the final line runs to the end of the
// text whether or not it has a feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t const end = std::min(text.find('\n', start), text.size() - 1) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Applies unified hunks to `old_text`, checking every context and removed line against it;
// `ok` is cleared when the hunks do not fit.
std::string apply_hunks(std::string_view old_text, std::string_view diff, bool& ok) {
    ok = true;
    std::vector<std::string_view> const old_lines = lines_of(old_text);
    std::vector<std::string_view> diff_lines;
    // Splits the diff on feeds without keeping them; an empty diff gives no lines and the old text
    // comes back unchanged.
    for (std::size_t start = 0; start <= diff.size() && !diff.empty();) {
        std::size_t const end = std::min(diff.find('\n', start), diff.size());
        diff_lines.push_back(diff.substr(start, end - start));
        start = end + 1;
    }
    std::string out;
    std::size_t next = 0; // the next old line not yet used
    for (std::size_t k = 0; k < diff_lines.size() && ok; ++k) {
        std::string const line(diff_lines[k]);
        if (line.starts_with("@@ ")) {
            std::size_t start = 0;
            std::size_t count = 1;
            // Reads the old side's start and count; a header without a comma, such as "@@ -1 +0,0
            // @@", leaves the count at 1.
            ok = std::sscanf(line.c_str(), "@@ -%zu,%zu", &start, &count) >= 1;
            // A zero count names the line before the empty side, so the hunk starts right after
            // it; otherwise start is 1-based.
            std::size_t const first = count == 0 ? start : start - 1;
            ok = ok && first >= next && first <= old_lines.size();
            for (; ok && next < first; ++next) out.append(old_lines[next]);
            continue;
        }
        if (line == "\\ No newline at end of file") continue;
        // A marker line right after a body line means that line had no feed in its text.
        bool const feed = k + 1 >= diff_lines.size() || diff_lines[k + 1] != "\\ No newline at end of file";
        std::string const body = line.substr(std::min<std::size_t>(1, line.size())) + (feed ? "\n" : "");
        if (line.starts_with(' ') || line.starts_with('-')) {
            // Context and removed lines must equal the next unused old line, feed included, so a
            // wrong start, count or line text clears ok.
            ok = next < old_lines.size() && old_lines[next] == body;
            ++next;
            if (line.starts_with(' ')) out += body;
        } else if (line.starts_with('+')) {
            out += body;
        } else {
            ok = false;
        }
    }
    for (; next < old_lines.size(); ++next) out.append(old_lines[next]);
    return out;
}

TEST(ChangeDiff, Hunks) {
    struct Case {
        std::string_view old_text;
        std::string_view new_text;
        std::string_view diff;
    };
    Case const cases[] = {
        {"a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c"},
        {"a\nb", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file"},
        {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b"},
        {"", "x\n", "@@ -0,0 +1 @@\n+x"},
        {"x\n", "", "@@ -1 +0,0 @@\n-x"},
        {"1\n2\n3\n4\n5\n", "0\n1\n2\n3\n4\n5\n", "@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3"},
        {"1\n2\n3\n4\n5\n", "1\n2\n4\n5\n", "@@ -1,5 +1,4 @@\n 1\n 2\n-3\n 4\n 5"},
        {"a\r\nb\r\n", "a\r\nc\r\n", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c"},
        {"same\n", "same\n", ""},
        // Changes 6 lines apart share a hunk; 7 lines apart they do not.
        {"x\n1\n2\n3\n4\n5\n6\ny\n", "X\n1\n2\n3\n4\n5\n6\nY\n",
         "@@ -1,8 +1,8 @@\n-x\n+X\n 1\n 2\n 3\n 4\n 5\n 6\n-y\n+Y"},
        {"x\n1\n2\n3\n4\n5\n6\n7\ny\n", "X\n1\n2\n3\n4\n5\n6\n7\nY\n",
         "@@ -1,4 +1,4 @@\n-x\n+X\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-y\n+Y"},
        // Trailing white space of the whole diff goes.
        {"a\n", "a\nb  \n", "@@ -1 +1,2 @@\n a\n+b"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(change_diff(c.old_text, c.new_text), c.diff) << c.old_text << " -> " << c.new_text;
}

TEST(ChangeDiff, SameHunksAsGnuDiff) {
    std::string old_text;
    std::string new_text;
    for (int i = 0; i < 60; ++i) {
        old_text += "line " + std::to_string(i) + "\n";
        if (i % 17 == 3)
            new_text += "changed " + std::to_string(i) + "\n";
        else if (i % 23 != 5)
            new_text += "line " + std::to_string(i) + "\n";
        if (i == 40) new_text += "inserted\nlines\n";
    }
    korvane::testing::TempDir dir;
    world::test_util::write_file(dir.path(), "old", old_text);
    world::test_util::write_file(dir.path(), "new", new_text);
    // The diff program exits with 1 when the files differ; its hunks start at the first "@@", and
    // a feed is added to our text since unified_diff trims its last one.
    auto const gnu = world::test_util::run_program({"diff", "-U3", "old", "new"}, dir.path());
    ASSERT_EQ(gnu.exit_code, 1);
    std::string const hunks = gnu.out.substr(gnu.out.find("@@")); // without the two file headers
    EXPECT_EQ(unified_diff(old_text, new_text, 1s) + "\n", hunks);
}

TEST(ChangeDiff, LongDiffsAreCut) {
    std::string old_text;
    std::string new_text;
    for (int i = 0; i < 37; ++i) {
        old_text += "old " + std::to_string(i) + "\n";
        new_text += "new " + std::to_string(i) + "\n";
    }
    // One hunk: its header, 37 removed and 37 inserted lines make 75 diff lines.
    std::string const full = unified_diff(old_text, new_text, 1s);
    // Thirty-seven lines removed and thirty-seven inserted with none shared make a single hunk of
    // 1 + 74 lines, leaving 15 beyond the cut.
    ASSERT_EQ(std::count(full.begin(), full.end(), '\n') + 1, 75);
    std::string const shown = change_diff(old_text, new_text);
    std::size_t const cut = shown.rfind('\n');
    EXPECT_EQ(shown.substr(cut), "\n… (15 more diff lines)");
    // The shown part is a prefix of the full diff, and the full text having a feed at the cut
    // shows the cut falls on a line end.
    EXPECT_EQ(shown.substr(0, cut), full.substr(0, shown.substr(0, cut).size()));
    EXPECT_EQ(std::count(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(cut), '\n') + 1, 60);
    EXPECT_EQ(full[cut], '\n');
}

// Random line lists over a small alphabet: the steps rebuild the new list, use only equal lines
// as kept, and are as few as the longest common subsequence allows.
TEST(ChangeDiff, MinimalAndCorrectOnRandomInput) {
    std::mt19937 random(12345);
    std::string_view const alphabet[] = {"a\n", "b\n", "c\n"};
    for (int round = 0; round < 3000; ++round) {
        // Up to 13 lines drawn from one to three letters; fewer letters give more repeats and so
        // more equally short edit paths to choose from.
        std::vector<std::string_view> a(random() % 14);
        std::vector<std::string_view> b(random() % 14);
        std::size_t const letters = 1 + random() % 3;
        for (auto& line : a) line = alphabet[random() % letters];
        for (auto& line : b) line = alphabet[random() % letters];

        std::vector<DiffOp> const ops = diff_lines(a, b, 10s);
        std::vector<std::string_view> rebuilt;
        std::size_t i = 0;
        std::size_t changed = 0;
        for (DiffOp const& op : ops) {
            // Each op must start where the previous ended on both sides, so the ops are ordered
            // and leave no gap.
            ASSERT_EQ(op.old_index, i);
            ASSERT_EQ(op.new_index, rebuilt.size());
            for (std::size_t n = 0; n < op.count; ++n) {
                if (op.kind == DiffOp::Kind::Equal) {
                    ASSERT_EQ(a[i], b[rebuilt.size()]);
                    rebuilt.push_back(a[i++]);
                } else if (op.kind == DiffOp::Kind::Delete) {
                    ++i;
                    ++changed;
                } else {
                    rebuilt.push_back(b[op.new_index + n]);
                    ++changed;
                }
            }
        }
        ASSERT_EQ(i, a.size());
        ASSERT_EQ(rebuilt, b);

        // Longest common subsequence filled from the ends; the fewest changed lines possible is
        // |a| + |b| - 2 * LCS, e.g. "a","b" against "b","a" has LCS 1 and needs 2 changes.
        std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
        for (std::size_t x = a.size(); x-- > 0;)
            for (std::size_t y = b.size(); y-- > 0;)
                lcs[x][y] = a[x] == b[y] ? lcs[x + 1][y + 1] + 1 : std::max(lcs[x + 1][y], lcs[x][y + 1]);
        ASSERT_EQ(changed, a.size() + b.size() - 2 * lcs[0][0]) << "round " << round;
    }
}

// The hunks apply to the old text and give the new one, also when the budget is gone at once and
// the diff falls back to whole removals and insertions.
TEST(ChangeDiff, HunksApply) {
    std::mt19937 random(777);
    std::string_view const alphabet[] = {"a\n", "b\n", "c\n", "d\n"};
    for (int round = 0; round < 1500; ++round) {
        std::string old_text;
        std::string new_text;
        for (std::size_t n = random() % 30; n > 0; --n) old_text += alphabet[random() % 4];
        for (std::size_t n = random() % 30; n > 0; --n) new_text += alphabet[random() % 4];
        // Dropping a last feed on either side makes the hunks carry no-newline markers that
        // apply_hunks must honour.
        if (random() % 3 == 0 && !old_text.empty()) old_text.pop_back();
        if (random() % 3 == 0 && !new_text.empty()) new_text.pop_back();
        for (auto const budget : {std::chrono::steady_clock::duration(10s), std::chrono::steady_clock::duration(0)}) {
            bool ok = false;
            std::string const applied = apply_hunks(old_text, unified_diff(old_text, new_text, budget), ok);
            ASSERT_TRUE(ok) << old_text << "|" << new_text;
            ASSERT_EQ(applied, new_text) << old_text << "|" << new_text;
        }
    }
}

} // namespace
} // namespace nimbrell::edit
