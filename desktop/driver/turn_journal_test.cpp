/*
 * Checks what the turn journal writes to disk. Lines should be compact JSON with sorted keys and
 * turn ids numbered per runtime. A log over 2 MiB is cut at a line boundary from its middle before
 * the next line is appended. A log folder that cannot be made costs only the line being written.
 */
#include "desktop/driver/turn_journal.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace korvane::turn_journal {
namespace {

// Reads the whole file in binary mode so line feeds come back unchanged; a file that cannot be
// opened yields an empty string.
std::string read(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TurnJournal, LinesAreCompactSortedAndCounted) {
    testing::TempDir home;
    async::Runtime runtime;
    TurnJournal journal(log_path(home.path()), driver::OrderedWriter::create(runtime));
    // The context's turn counter starts at 0, so the two record_turn_started calls below give
    // "<runtime id>:1" and "<runtime id>:2".
    TurnJournalContext context{"s", std::make_shared<std::string const>(new_runtime_id())};
    std::string const first = record_turn_started(journal, context);
    std::string const second = record_turn_started(journal, context);
    record_turn_terminal(journal, "s", second, "complete", false, false);
    record_turn_terminal(journal, "s", second, "complete", false, true);
    // A rejection with an empty turn id is still written, with "turn":"".
    record_lease_rejected(journal, "s", "");
    record_turn_teardown(journal, "s", first, TurnTeardownActor::CancelWatchdog, true);
    // append_line only queues on the blocking pool, so the file is read after every queued line is
    // written.
    journal.wait_idle();
    // The version nibble must be 4 and the variant nibble 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(*context.runtime_id,
                                 std::regex("rt-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(second, *context.runtime_id + ":2");
    // Time stamps differ from run to run, so each "t" value is set to 0 before the text is
    // compared.
    std::string const text = std::regex_replace(read(journal.file()), std::regex(R"("t":\d+)"), R"("t":0)");
    EXPECT_EQ(text,
              R"({"e":"turn_started","session":"s","t":0,"turn":")" + first + "\"}\n" +
                  R"({"e":"turn_started","session":"s","t":0,"turn":")" + second + "\"}\n" +
                  R"({"e":"turn_terminal","kind":"complete","session":"s","t":0,"turn":")" + second +
                  R"(","twin":false,"via":"event"})" + "\n" +
                  R"({"e":"turn_terminal","kind":"complete","session":"s","t":0,"turn":")" + second +
                  R"(","twin":true,"via":"event"})" + "\n" + R"({"e":"lease_rejected","session":"s","t":0,"turn":""})" +
                  "\n" +
                  R"({"actor":"cancel_watchdog","e":"turn_teardown","lease_held":true,"session":"s","t":0,"turn":")" +
                  first + "\"}\n");
}

TEST(TurnJournal, ALogAbove2MiBIsCutAfterTheFirstLineFeedFromItsMiddle) {
    testing::TempDir home;
    auto const file = log_path(home.path());
    std::filesystem::create_directories(file.parent_path());
    json::Value const line{{"e", "x"}};
    // 3,000,000 bytes is over 2 MiB (2,097,152), so it is cut. Its middle is 1,500,000, and the
    // first line feed at or after that is at 1,500,010, which leaves 3,000,000 − 1,500,011 =
    // 1,499,989 bytes. A file of exactly 2 MiB is not larger than the limit, so it stays whole.
    for (std::size_t size : {std::size_t{3'000'000}, std::size_t{2'097'152}}) {
        std::string content(size, 'a');
        content[1'500'010] = '\n';
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
        append_line_now(file, line);
        std::string const after = read(file);
        if (size > 2'097'152) {
            EXPECT_EQ(after, std::string(size - 1'500'011, 'a') + "{\"e\":\"x\"}\n");
        } else {
            EXPECT_EQ(after, content + "{\"e\":\"x\"}\n");
        }
    }
}

// With a plain file named "logs", the folder cannot be created; append_line_now must return
// without throwing and leave that file alone.
TEST(TurnJournal, AnUnwritableHomeLosesTheLineAndNothingElse) {
    testing::TempDir home;
    std::ofstream(home.path() / "logs") << "a file where the folder should be";
    append_line_now(log_path(home.path()), json::Value{{"e", "x"}});
    EXPECT_FALSE(std::filesystem::is_directory(home.path() / "logs"));
}

} // namespace
} // namespace korvane::turn_journal
