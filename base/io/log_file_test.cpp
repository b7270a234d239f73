/*
 * Tests the log writer end to end: the time format, stamped appends that create missing folders,
 * emptying a file that has passed the limit, failures reported as false, and whole lines under
 * concurrent appends. Small helpers build fixed time points, split a written file into lines, and
 * parse a line back into its stamp and text, so the tests can also check lines stamped by the real
 * clock.
 */
#include "base/io/log_file.hpp"

#include "base/io/atomic_file.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace korvane::io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using korvane::testing::TempDir;

// Midnight of `day` plus an offset; for example 2026-12-15 plus 20h 8min 36s 123ms stamps as
// "2026-12-15T20:08:36.123Z".
system_clock::time_point at(sys_days day, milliseconds since_midnight) {
    return system_clock::time_point{day} + since_midnight;
}

// Expects every line to end in a line feed, because getline drops the final one and an
// unterminated last line would otherwise pass unnoticed.
std::vector<std::string> lines_of(fs::path const& path) {
    auto const text = read_file(path);
    EXPECT_TRUE(text);
    EXPECT_TRUE(text->empty() || text->back() == '\n') << "last line unterminated";
    std::vector<std::string> lines;
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Parses "YYYY-MM-DDTHH:MM:SS.mmmZ <text>" back into the time and the text.
bool parse_line(std::string const& line, system_clock::time_point& time, std::string& text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    int used = 0;
    // The stamp "YYYY-MM-DDTHH:MM:SS.mmm" is 23 bytes, so 'Z' must sit at index 23 and the
    // separating space at 24; anything shorter than 25 bytes cannot hold both.
    if (line.size() < 25 || line[23] != 'Z' || line[24] != ' ') return false;
    // %n records how many bytes were taken; requiring 23 rejects short fields that sscanf would
    // accept, such as a one-digit month.
    if (std::sscanf(line.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3u%n", &y, &mo, &d, &h, &mi, &s, &ms, &used) != 7 ||
        used != 23)
        return false;
    year_month_day const date{year{y}, month{mo}, day{d}};
    // Rejects dates that parse but do not exist, such as month 13 or February 30.
    if (!date.ok()) return false;
    time = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    // The text begins after the space and may be empty.
    text = line.substr(25);
    return true;
}

TEST(LogFile, TimeFormat) {
    struct Case {
        system_clock::time_point time;
        char const* expected;
    };
    Case const cases[] = {
        {at(2026y / 12 / 15, 20h + 8min + 36s + 123ms), "2026-12-15T20:08:36.123Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
        {at(2024y / 2 / 29, 23h + 59min + 59s + 5ms), "2024-02-29T23:59:59.005Z"},
        // Sub-millisecond parts are dropped, never rounded up into the next second.
        {at(2026y / 1 / 1, 999ms) + 999us, "2026-01-01T00:00:00.999Z"},
    };
    // The cases cover a time before the epoch, which reads as the previous second's .999, a leap
    // day, and milliseconds padded to three digits (5 becomes "005").
    for (auto const& c : cases) EXPECT_EQ(format_log_time(c.time), c.expected);
}

TEST(LogFile, AppendsStampedLinesAndCreatesTheFolder) {
    TempDir dir;
    // Neither "logs" nor "nested" exists yet, so the append must create both levels.
    auto const path = dir / "logs" / "nested" / "startup.log";
    auto const first = at(2026y / 12 / 15, 20h + 8min + 36s + 123ms);
    // Non-ASCII text must come back byte for byte.
    ASSERT_TRUE(append_log_line(path, "boot 中文", first));
    // An empty text still yields the stamp and a space; 1500ms later the stamp reads 20:08:37.623.
    ASSERT_TRUE(append_log_line(path, "", first + 1500ms));

    auto const lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2026-12-15T20:08:36.123Z boot 中文");
    system_clock::time_point time;
    std::string text;
    ASSERT_TRUE(parse_line(lines[1], time, text)) << lines[1];
    EXPECT_EQ(time, first + 1500ms);
    EXPECT_EQ(text, "");

    // Floored to milliseconds because stamps are truncated, so a stamp taken after this point can
    // never read earlier than it.
    auto const now = floor<milliseconds>(system_clock::now());
    ASSERT_TRUE(append_log_line(path, "real clock"));
    ASSERT_TRUE(parse_line(lines_of(path).back(), time, text));
    EXPECT_EQ(text, "real clock");
    EXPECT_GE(time, now);
}

TEST(LogFile, TruncatesOnlyAFileLargerThanTheLimit) {
    TempDir dir;
    auto const path = dir / "exit.log";
    auto const time = at(2026y / 3 / 1, 0ms);

    // A file of exactly the limit is not larger than it, so the next append keeps its contents.
    std::ofstream(path, std::ios::binary) << std::string(log_file_limit, 'x');
    ASSERT_TRUE(append_log_line(path, "kept", time));
    // 30 bytes were added: the 24-byte stamp, a space, "kept" and the line feed.
    EXPECT_EQ(fs::file_size(path), log_file_limit + 30);

    // Now one line past the limit: emptied before the next line.
    ASSERT_TRUE(append_log_line(path, "fresh", time));
    EXPECT_EQ(lines_of(path), std::vector<std::string>{"2026-03-01T00:00:00.000Z fresh"});
}

TEST(LogFile, FailureIsReportedNotThrown) {
    TempDir dir;
    // A folder at the log's path makes the file impossible to open.
    fs::create_directory(dir / "a.log");
    EXPECT_FALSE(append_log_line(dir / "a.log", "x"));
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(append_log_line(dir / "file" / "b.log", "x")); // folder path runs through a file
}

// Lines of varied length, some longer than a pipe buffer, from several threads: every line must
// come out whole, and while the file stays under the limit none may be lost.
TEST(LogFile, ConcurrentAppendersWriteWholeLines) {
    constexpr int threads = 8;
    auto const text_of = [](int thread, int seq) {
        // Lengths run from 0 to 4999; for example thread 2, sequence 3 gives (111 + 22) % 5000 =
        // 133 filler bytes.
        std::size_t const length = static_cast<std::size_t>((seq * 37 + thread * 11) % 5000);
        // The "t<thread>-<seq>" prefix names each line, and each thread fills with its own letter,
        // so a torn line shows mixed letters or a wrong length.
        return "t" + std::to_string(thread) + "-" + std::to_string(seq) + " " +
               std::string(length, static_cast<char>('a' + thread));
    };
    auto const run = [&](fs::path const& path, int per_thread) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) EXPECT_TRUE(append_log_line(path, text_of(t, i)));
            });
        for (auto& w : workers) w.join();
    };
    // Parses every line, recovers its thread and sequence from the prefix, regenerates the
    // expected text and counts how often each pair appears.
    auto const check = [&](fs::path const& path, std::map<std::pair<int, int>, int>& seen) {
        for (auto const& line : lines_of(path)) {
            system_clock::time_point time;
            std::string text;
            ASSERT_TRUE(parse_line(line, time, text)) << line.substr(0, 80);
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(text.c_str(), "t%d-%d", &t, &i), 2) << text.substr(0, 80);
            ASSERT_EQ(text, text_of(t, i)) << "torn line " << t << "-" << i;
            ++seen[{t, i}];
        }
    };

    TempDir dir;
    // 8 x 6 lines average about 2.5 KB: well under the limit, so every line must be there once.
    run(dir / "small.log", 6);
    std::map<std::pair<int, int>, int> seen;
    check(dir / "small.log", seen);
    // Below the limit no truncation happens, so all 48 pairs must be present, and each exactly
    // once.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * 6));
    for (auto const& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "-" << key.second;

    // Enough to pass the limit several times: truncations interleave with appends.
    run(dir / "big.log", 60);
    std::map<std::pair<int, int>, int> big_seen;
    check(dir / "big.log", big_seen);
    // Lines written before the last truncation are gone, so only a non-empty result can be
    // required here.
    EXPECT_FALSE(big_seen.empty());
    // The file is emptied only before the next line, so the test allows about 6000 bytes past the
    // limit, room for one of these lines after it.
    EXPECT_LE(fs::file_size(dir / "big.log"), log_file_limit + 6000);
}

} // namespace
} // namespace korvane::io
