/*
 * Exercises the write_file tool on the real local file system inside a temporary folder, with the
 * working directory set there so relative paths land inside it. Files are prepared and read back
 * with plain streams that bypass the tool, so every check compares exact bytes. The tests cover
 * the tool's self-description, creation with folders, refusals, overwrite summaries and the shrink
 * warning, whole-file replacement under concurrent reads, failure texts and line counting.
 */
#include "engine/capabilities/tools/write/write_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/world/world.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::write {
namespace {

namespace fs = std::filesystem;
using korvane::json::Value;
using korvane::testing::TempDir;

// Writes raw bytes behind the tool's back, creating folders, to set up what a path holds before a
// call.
void put(fs::path const& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each line is "line N" with its own feed, so line_count of lines(n) is exactly n and no case
// depends on a missing final feed.
std::string lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// Builds the arguments through the JSON library so quotes, non-ASCII text and a NUL are escaped
// properly.
std::string args(std::string_view file_path, std::string_view content) {
    return Value{{"file_path", file_path}, {"content", content}}.dump();
}

// The result of a call that ran to its end.
ToolResult finish(std::expected<ToolResult, korvane::async::JoinError> ended) {
    EXPECT_TRUE(ended.has_value()) << "the call's task did not end normally";
    return ended ? std::move(*ended) : ToolResult{};
}

class WriteFileTest : public ::testing::Test {
protected:
    ToolResult run(std::string arguments) {
        ToolContext context;
        context.working_dir = dir.path();
        return finish(runtime.block_on(tool.execute(std::move(arguments), std::move(context))));
    }
    // The path the tool prints for a relative argument: the temporary folder joined with it.
    std::string shown(fs::path const& path) const { return (dir.path() / path).string(); }

    TempDir dir;
    korvane::async::Runtime runtime;
    // Members initialise in declaration order, so the runtime exists before the tool and the world
    // that take it, and the temporary folder, declared first, is destroyed last.
    WriteFileTool tool{runtime, world::default_local_world(runtime)};
};

TEST_F(WriteFileTest, DescribesItselfToTheModel) {
    EXPECT_EQ(tool.name(), "write_file");
    EXPECT_EQ(tool.description(),
              "Write content to a file: creates it (and any missing parent directories) or OVERWRITES it if it "
              "exists. Use this for new files or full rewrites; for small changes to an existing file prefer "
              "edit_file. Relative paths resolve against the working directory.");
    Value const schema = Value::parse(R"json({"type":"object","properties":{
        "file_path":{"type":"string","description":"Path to write (absolute, or relative to the working directory)"},
        "content":{"type":"string","description":"The full content to write"}},
        "required":["file_path","content"]})json");
    EXPECT_EQ(tool.parameters(), schema);
    // Every write needs approval with no extra text, and the tool neither counts as read-only nor
    // may run alongside other calls.
    EXPECT_TRUE(tool.requires_approval(args("a", "b")));
    EXPECT_FALSE(tool.is_read_only());
    EXPECT_FALSE(tool.is_file_reader());
    EXPECT_FALSE(tool.parallel_safe(args("a", "b")));
    EXPECT_EQ(tool.approval_text(args("a", "b")), "");
}

TEST_F(WriteFileTest, CreatesNewFilesWithTheirFolders) {
    struct Case {
        std::string path;
        std::string content;
        std::string summary;
    };
    // The CRLF case keeps its carriage return: 8 bytes, and two lines because only feeds split.
    // The non-ASCII case checks byte counts: two three-byte characters and a feed make 7. Counts
    // are not pluralised, hence "1 lines".
    Case const cases[] = {
        {"deep/er/new.txt", "one\ntwo\n", "(8 bytes, 2 lines)"},
        {"no_final_feed.txt", "one\r\ntwo", "(8 bytes, 2 lines)"},
        {"empty.txt", "", "(0 bytes, 0 lines)"},
        {"中文.md", "你好\n", "(7 bytes, 1 lines)"},
    };
    for (auto const& c : cases) {
        ToolResult const result = run(args(c.path, c.content));
        EXPECT_FALSE(result.is_error) << c.path;
        EXPECT_EQ(result.output, "Created " + shown(c.path) + " " + c.summary);
        EXPECT_TRUE(result.images.empty());
        EXPECT_EQ(get(dir / c.path), c.content) << "written byte for byte, no line-ending change";
    }

    // An absolute path ignores the working directory.
    fs::path const absolute = dir / "abs" / "x.txt";
    // The output shows the absolute path exactly as given.
    EXPECT_EQ(run(args(absolute.string(), "x")).output, "Created " + absolute.string() + " (1 bytes, 1 lines)");
}

TEST_F(WriteFileTest, APathHoldingANulIsRefusedAndNothingIsWritten) {
    put(dir / "victim.txt", "keep me");
    // The path string is 15 bytes with a NUL after the name; it must be refused before any read or
    // write, so the existing file is untouched and no file named with the NUL dropped appears.
    ToolResult const result = run(args(std::string("victim.txt\0.bak", 15), "overwritten"));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "write_file: `file_path` holds a NUL character, which no file name can contain; nothing "
                             "was read or written.");
    EXPECT_EQ(get(dir / "victim.txt"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "victim.txt.bak"));
}

TEST_F(WriteFileTest, DevicesAndPipesAreNeitherReadAheadNorWaitedOn) {
    // The look at the old content refuses both; /dev/full was read 2 GB deep before, and a pipe
    // without a reader held the open forever.
    fs::path const fifo = dir / "pipe";
    // Neither /dev/full nor a FIFO without a reader can take the write; each failure wraps the
    // world's "cannot write" text and the system message inside the tool's prefix. The test
    // finishing at all shows no step waited on the pipe, and it stays a FIFO rather than being
    // replaced by a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string error;
    };
    Case const cases[] = {
        {"/dev/full", "No space left on device"},
        {fifo, "No such device or address"},
    };
    for (Case const& c : cases) {
        ToolResult const result = run(args(c.path.string(), "x"));
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.output, "write_file: failed to write " + c.path.string() + ": cannot write " +
                                     c.path.string() + ": " + c.error);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(WriteFileTest, OverwritesReportTheLineChangeAndWarnWhenALongFileShrinks) {
    struct Case {
        int old_lines;
        int new_lines;
        std::string expected_tail;
    };
    // The warning needs more than 20 old lines and fewer new lines than old/2 in integer division,
    // so 21 to 10 passes silently since 21/2 is 10. The percentage is 100 minus new*100/old, also
    // truncated: 21 to 9 gives 100 - 900/21 = 100 - 42 = 58, and 30 to 0 gives 100.
    Case const cases[] = {
        {10, 10, "(was 10 lines, now 10 lines, +0)"},
        {3, 12, "(was 3 lines, now 12 lines, +9)"},
        {100, 40,
         "(was 100 lines, now 40 lines, -60)\n⚠ WARNING: file shrank by 60%. Verify no important content was lost."},
        {100, 50, "(was 100 lines, now 50 lines, -50)"}, // 50 is not less than 100 halved
        {20, 1, "(was 20 lines, now 1 lines, -19)"},     // 20 is not more than 20
        {21, 10, "(was 21 lines, now 10 lines, -11)"},   // 10 is not less than 21 / 2 = 10
        {21, 9,
         "(was 21 lines, now 9 lines, -12)\n⚠ WARNING: file shrank by 58%. Verify no important content was lost."},
        {30, 0,
         "(was 30 lines, now 0 lines, -30)\n⚠ WARNING: file shrank by 100%. Verify no important content was lost."},
    };
    for (auto const& c : cases) {
        // A distinct name per case, so each overwrite starts from its own prepared file.
        std::string const name = "f" + std::to_string(c.old_lines) + "_" + std::to_string(c.new_lines) + ".txt";
        put(dir / name, lines(c.old_lines));
        ToolResult const result = run(args(name, lines(c.new_lines)));
        EXPECT_FALSE(result.is_error) << name;
        EXPECT_EQ(result.output, "Overwrote " + shown(name) + " " + c.expected_tail);
        EXPECT_EQ(get(dir / name), lines(c.new_lines));
    }
}

TEST_F(WriteFileTest, SaysItOverwroteAFileWhoseOldContentWasNotText) {
    // A GB18030 file cannot be read as UTF-8, but it was there and is now gone: the answer must not
    // pretend the file was new.
    put(dir / "legacy.txt", "\xc4\xe3\xba\xc3\n\xca\xc0\xbd\xe7\n");
    ToolResult const result = run(args("legacy.txt", "hello\n"));
    EXPECT_FALSE(result.is_error);
    // The sizes describe only the new content, since no old line count exists to compare.
    EXPECT_EQ(result.output, "Overwrote " + shown("legacy.txt") +
                                 " (previous content was not readable as text; now 6 bytes, 1 lines)");
    EXPECT_EQ(get(dir / "legacy.txt"), "hello\n") << "written as UTF-8, as given";
}

TEST_F(WriteFileTest, AnOverwriteReplacesTheFileWhole) {
    // Readers racing the writes see the old or the new content, never a truncated or mixed file.
    std::string const a(1 << 20, 'a');
    std::string const b = lines(100'000);
    put(dir / "big.txt", a);
    ::chmod((dir / "big.txt").c_str(), 0640);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader compares each full read with the two contents; anything else, such as a truncated
    // or mixed file, counts as torn.
    std::thread reader([&] {
        while (!done.load()) {
            std::string const seen = get(dir / "big.txt");
            if (seen != a && seen != b) torn.fetch_add(1);
        }
    });
    // Even rounds write b and odd rounds write a, so after twenty writes the file ends as a. The
    // file was set to 0640 beforehand, and the mode check below shows the replacement keeps it.
    for (int i = 0; i < 20; ++i) {
        ToolResult const result = run(args("big.txt", i % 2 == 0 ? b : a));
        ASSERT_FALSE(result.is_error) << result.output;
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(get(dir / "big.txt"), a);
    EXPECT_EQ(fs::status(dir / "big.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "the file's mode is kept";

    // A symbolic link is written through: the link stays, its target gets the content.
    put(dir / "target.txt", "old\n");
    fs::create_symlink("target.txt", dir / "link.txt");
    // The summary names the link as given, while the line counts come from its target's content.
    EXPECT_EQ(run(args("link.txt", "new\n")).output,
              "Overwrote " + shown("link.txt") + " (was 1 lines, now 1 lines, +0)");
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(get(dir / "target.txt"), "new\n");
}

TEST_F(WriteFileTest, FailuresAreErrorResults) {
    // A folder where the file should go: counted as new, then the write fails with the world's text.
    fs::create_directories(dir / "folder");
    ToolResult const folder = run(args("folder", "x"));
    EXPECT_TRUE(folder.is_error);
    EXPECT_TRUE(folder.output.starts_with("write_file: failed to write " + shown("folder") + ": ")) << folder.output;
    // The world's reason after the colon must not be empty.
    EXPECT_GT(folder.output.size(), ("write_file: failed to write " + shown("folder") + ": ").size());

    // A file where a parent folder is needed.
    put(dir / "plain", "x");
    // plain is a file, so creating plain/sub fails before any write, the error names that folder,
    // and nothing is created under it.
    ToolResult const parent = run(args("plain/sub/new.txt", "x"));
    EXPECT_TRUE(parent.is_error);
    EXPECT_TRUE(parent.output.starts_with("write_file: failed to create parent directory " + shown("plain/sub") + ": "))
        << parent.output;
    EXPECT_FALSE(fs::exists(dir / "plain/sub"));

    // A read-only world refuses the parent folder before anything is written.
    world::LocalWorldOptions options;
    options.read_only = true;
    WriteFileTool read_only{runtime, std::make_shared<world::LocalWorld>(runtime, options)};
    ToolContext context;
    context.working_dir = dir.path();
    // The parent of ro.txt is the temporary folder, which already exists, yet the read-only world
    // refuses creating it, so the message names that folder and no file appears.
    ToolResult const refused = finish(runtime.block_on(read_only.execute(args("ro.txt", "x"), context)));
    EXPECT_TRUE(refused.is_error);
    EXPECT_TRUE(
        refused.output.starts_with("write_file: failed to create parent directory " + dir.path().string() + ": "))
        << refused.output;
    EXPECT_FALSE(fs::exists(dir / "ro.txt"));
}

TEST_F(WriteFileTest, ArgumentsThatDoNotReadTouchNothing) {
    struct Case {
        std::string arguments;
        std::string expected;
    };
    std::string const expected_shape = ". Expected {\"file_path\":\"<path>\",\"content\":\"<text>\"}.";
    // Each case fails before any file access, so a.txt never appears; the message is the parser's
    // text and position followed by the expected shape.
    Case const cases[] = {
        {R"({"file_path":"a.txt"})", "write_file: invalid arguments: missing field `content` at line 1 column 21"},
        {R"({"file_path":"a.txt","content":3})",
         "write_file: invalid arguments: invalid type: integer `3`, expected a string at line 1 column 32"},
        {"not json", "write_file: invalid arguments: expected ident at line 1 column 2"},
    };
    for (auto const& c : cases) {
        ToolResult const result = run(c.arguments);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.output, c.expected + expected_shape) << c.arguments;
    }
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// A lone feed is one line, a carriage return is an ordinary character so CRLF text counts like LF
// text, and an empty line before the final feed still counts.
TEST(WriteLineCount, CountsLinesAsTheFileToolsDo) {
    EXPECT_EQ(line_count(""), 0u);
    EXPECT_EQ(line_count("\n"), 1u);
    EXPECT_EQ(line_count("a"), 1u);
    EXPECT_EQ(line_count("a\nb"), 2u);
    EXPECT_EQ(line_count("a\nb\n"), 2u);
    EXPECT_EQ(line_count("a\r\nb\r\n"), 2u);
    EXPECT_EQ(line_count("a\n\n"), 2u);
}

} // namespace
} // namespace nimbrell::write
