/*
 * Tests the edit_file tool end to end against the machine's disk in a temporary folder. They check
 * the result texts and the exact bytes left in each file. HookedWorld wraps the real world to
 * record reads and writes and to run test code around a read. This lets tests change a file
 * between an edit's read and its commit, or hold one edit inside its read while a second waits for
 * the file's lock. Other tests cover the lock registry, atomic replacement, symlinks and
 * encodings.
 */
#include "engine/capabilities/tools/edit/edit_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/capabilities/world/world.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::edit {
namespace {

namespace fs = std::filesystem;
using korvane::async::Task;
using korvane::json::Value;

// Binary and truncating, so the file holds exactly these bytes with no newline translation;
// byte-exact files matter for the CRLF and encoding cases.
void write_bytes(fs::path const& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// replace_all is written only when true, so the default cases also exercise the field being
// absent.
std::string edit_args(fs::path const& path, std::string_view old_string, std::string_view new_string,
                      bool replace_all = false) {
    Value args = {{"file_path", path.string()}, {"old_string", old_string}, {"new_string", new_string}};
    if (replace_all) args["replace_all"] = true;
    return args.dump();
}

// A world that passes everything to the machine's disk, records reads and writes in order, and
// lets a test act just before or after a read: stand in for another program, or hold an edit
// inside its read.
class HookedWorld final : public world::World {
public:
    // The runtime is kept to run before_read on its blocking pool.
    HookedWorld(korvane::async::Runtime& runtime, std::shared_ptr<world::World> inner)
        : runtime_(runtime), inner_(std::move(inner)) {}

    // Both hooks get the 0-based index of the read: 0 is the edit's first read, 1 is commit_edit's
    // re-read.
    std::function<void(int)> before_read; // runs on the blocking pool and may block
    // Runs after the inner read has returned its bytes, so a change made here lands between an
    // edit's read and the re-read in commit_edit.
    std::function<void(int)> after_read;

    // Returns a copy taken under the mutex, since reads may be recorded from another thread
    // meanwhile.
    std::vector<std::string> log() const {
        std::lock_guard const guard(mutex_);
        return log_;
    }

    std::string describe() const override { return inner_->describe(); }
    fs::path working_dir() const override { return inner_->working_dir(); }
    std::optional<fs::path> home_dir() const override { return inner_->home_dir(); }
    // Records first, so a read held in before_read already appears in the log; the
    // ConcurrentEditsOfOneFileTakeTurns test counts on that.
    Task<world::WorldResult<std::string>> read(fs::path path) const override {
        int const index = record("read");
        if (before_read) {
            auto const gate = [this, index] { before_read(index); };
            // Waiting on the blocking pool lets before_read block on a future without stalling the
            // coroutine runtime.
            co_await runtime_.run_blocking(gate);
        }
        world::WorldResult<std::string> bytes = co_await inner_->read(path);
        if (after_read) after_read(index);
        co_return bytes;
    }
    Task<world::WorldResult<void>> write(fs::path path, std::string bytes) const override {
        record("write");
        co_return co_await inner_->write(std::move(path), std::move(bytes));
    }
    Task<world::WorldResult<void>> create_dir_all(fs::path path) const override {
        return inner_->create_dir_all(std::move(path));
    }
    Task<world::WorldResult<std::vector<world::DirEntry>>> list_dir(fs::path path) const override {
        return inner_->list_dir(std::move(path));
    }
    Task<world::WorldResult<world::FileStat>> stat(fs::path path) const override {
        return inner_->stat(std::move(path));
    }
    // Passed straight through, so the edit's lock key is the real canonical path, the same one the
    // tests look up with fs::canonical.
    Task<world::WorldResult<fs::path>> canonicalize(fs::path path) const override {
        return inner_->canonicalize(std::move(path));
    }
    Task<world::WorldResult<std::vector<std::string>>>
    list_files(fs::path path, walk_skip::SkipPredicate skip_dir,
               korvane::async::CancellationToken cancel) const override {
        return inner_->list_files(std::move(path), std::move(skip_dir), std::move(cancel));
    }
    Task<world::WorldResult<world::SearchResult>> search(fs::path path, world::SearchQuery query) const override {
        return inner_->search(std::move(path), std::move(query));
    }

private:
    // Only "read" entries advance reads_; the return value is the index of this read, while the
    // value returned for a write is ignored.
    int record(std::string entry) const {
        std::lock_guard const guard(mutex_);
        if (entry == "read") ++reads_;
        log_.push_back(std::move(entry));
        return reads_ - 1;
    }

    korvane::async::Runtime& runtime_;
    std::shared_ptr<world::World> inner_;
    // Mutable because the World overrides that record entries are const.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> log_;
    mutable int reads_ = 0;
};

class EditFileToolTest : public ::testing::Test {
protected:
    // With no working directory given, relative paths resolve against the temporary folder.
    ToolResult call(std::string arguments, fs::path working_dir = {}) {
        return call_with(tool, std::move(arguments), std::move(working_dir));
    }

    // block_on yields an empty optional when the task did not finish with a value; the test then
    // fails and gets an empty result to keep going.
    ToolResult call_with(EditFileTool& with, std::string arguments, fs::path working_dir = {}) {
        ToolContext context;
        context.working_dir = working_dir.empty() ? dir.path() : std::move(working_dir);
        auto result = runtime.block_on(with.execute(std::move(arguments), std::move(context)));
        EXPECT_TRUE(result.has_value());
        return result.value_or(ToolResult{});
    }

    // The path spelling the tool uses in its messages, for building expected texts.
    std::string shown(fs::path const& path) const { return tool_paths::to_slash_path(path); }

    // Declaration order matters: runtime is built before world and tool, which take it, and
    // destroyed after them.
    korvane::async::Runtime runtime;
    korvane::testing::TempDir dir;
    std::shared_ptr<world::World> world = world::default_local_world(runtime);
    EditFileTool tool{runtime, world};
};

// The expected dump lists keys alphabetically ("properties", "required", "type"), not in the order
// parameters() writes them, so it relies on Value's key ordering.
TEST_F(EditFileToolTest, InterfaceAnswers) {
    EXPECT_EQ(tool.name(), "edit_file");
    EXPECT_TRUE(tool.description().starts_with("Replace an exact text fragment in a file. `old_string` must match "
                                               "EXACTLY (including whitespace and indentation) and, unless "));
    EXPECT_TRUE(tool.description().ends_with("never repeat the same failed arguments."));
    EXPECT_EQ(tool.parameters().dump(),
              R"j({"properties":{"file_path":{"description":"Path to edit (absolute, or relative to the working )j"
              R"j(directory)","type":"string"},"new_string":{"description":"Replacement text.","type":"string"},)j"
              R"j("old_string":{"description":"Exact text to find. Must be unique unless replace_all is true.",)j"
              R"j("type":"string"},"replace_all":{"description":"Replace ALL occurrences (default false = require )j"
              R"j(a unique match).","type":"boolean"}},"required":["file_path","old_string","new_string"],)j"
              R"j("type":"object"})j");
    EXPECT_TRUE(tool.requires_approval("{}"));
    EXPECT_FALSE(tool.is_read_only());
    EXPECT_FALSE(tool.is_file_reader());
    EXPECT_FALSE(tool.parallel_safe("{}"));
    EXPECT_EQ(tool.approval_text(R"({"file_path":"a"})"), "");
}

TEST_F(EditFileToolTest, Edits) {
    struct Case {
        char const* name;
        std::string_view before;
        std::string_view old_string;
        std::string_view new_string;
        bool replace_all;
        // An empty result means only the "Edited <path> " prefix is checked, as for fuzzy_mixed.
        std::string_view result; // after "Edited <path> "
        std::string_view after;
    };
    Case const cases[] = {
        {"one.txt", "alpha\nbeta\ngamma\n", "beta", "BETA", false,
         "(1 replacement)\n@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n gamma", "alpha\nBETA\ngamma\n"},
        {"all.c", "x = 1;\ny = 1;\n", "1;", "2;", true,
         "(2 replacements)\n@@ -1,2 +1,2 @@\n-x = 1;\n-y = 1;\n+x = 2;\n+y = 2;", "x = 2;\ny = 2;\n"},
        {"all_once.c", "x = 1;\n", "1;", "2;", true, "(1 replacement)\n@@ -1 +1 @@\n-x = 1;\n+x = 2;", "x = 2;\n"},
        // "\n" in the fragment meets a "\r\n" file, and the replacement gets "\r\n" too.
        {"crlf.txt", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\n2", false,
         "(1 replacement)\n@@ -1,3 +1,3 @@\n-one\r\n-two\r\n+1\r\n+2\r\n three", "1\r\n2\r\nthree\r\n"},
        {"lf.txt", "one\ntwo\n", "one\r\ntwo", "1\r\n2", false, "(1 replacement)\n@@ -1,2 +1,2 @@\n-one\n-two\n+1\n+2",
         "1\n2\n"},
        // An exact edit leaves mixed line endings alone.
        {"mixed.txt", "a\r\nb\nc\n", "b", "B", false, "(1 replacement)\n@@ -1,3 +1,3 @@\n a\r\n-b\n+B\n c",
         "a\r\nB\nc\n"},
        // A byte-order mark is part of the text and stays.
        {"bom.rs",
         "\xEF\xBB\xBF"
         "fn main() {}\n",
         "main", "start", false,
         "(1 replacement)\n@@ -1 +1 @@\n-\xEF\xBB\xBF"
         "fn main() {}\n+\xEF\xBB\xBF"
         "fn start() {}",
         "\xEF\xBB\xBF"
         "fn start() {}\n"},
        // GB18030 text is edited as text and written back in GB18030.
        {"greeting.txt", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\n", "世界", "朋友", false,
         "(1 replacement)\n@@ -1 +1 @@\n-你好，世界\n+你好，朋友", "\xC4\xE3\xBA\xC3\xA3\xAC\xC5\xF3\xD3\xD1\n"},
        {"fuzzy.py", "def main():\n    if ready:\n        run()\n    return 0\n", "if ready:\n    run()",
         "if ready:\n    start()\n    run()", false,
         "(fuzzy whitespace match, 1 replacement)\n@@ -1,4 +1,5 @@\n def main():\n     if ready:\n+        start()\n"
         "         run()\n     return 0",
         "def main():\n    if ready:\n        start()\n        run()\n    return 0\n"},
        {"loose.c", "{\n    total = first + second;\n}\n", "total=first+second;", "total = first;", false,
         "(whitespace-insensitive match, 1 replacement)\n@@ -1,3 +1,3 @@\n {\n-    total = first + second;\n"
         "+    total = first;\n }",
         "{\n    total = first;\n}\n"},
        {"block.c", "start_block();\n  alpha();\n  beta();\nend_block();\n",
         "start_block();\n  alpha_typo();\n  beta();\nend_block();", "start_block();\n  gamma();\nend_block();", false,
         "(anchored block match, 1 replacement)\n@@ -1,4 +1,3 @@\n start_block();\n-  alpha();\n-  beta();\n"
         "+  gamma();\n end_block();",
         "start_block();\n  gamma();\nend_block();\n"},
        // A fuzzy edit of a file that mixes line endings rebuilds it with "\r\n" throughout.
        {"fuzzy_mixed.txt",
         "header_line\r\n  value = 10\nfooter\n",
         "value = 10  ",
         "value = 20",
         false,
         {},
         "header_line\r\n  value = 20\r\nfooter\r\n"},
    };
    // Each case writes its own file, so one case's edit never affects another's content.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const file = dir / c.name;
        write_bytes(file, c.before);
        ToolResult const result = call(edit_args(file, c.old_string, c.new_string, c.replace_all));
        EXPECT_FALSE(result.is_error) << result.output;
        EXPECT_TRUE(result.images.empty());
        std::string const prefix = "Edited " + shown(file) + " ";
        EXPECT_TRUE(result.output.starts_with(prefix)) << result.output;
        if (!c.result.empty()) {
            // std::min keeps substr from throwing when the output is shorter than the expected
            // prefix.
            EXPECT_EQ(result.output.substr(std::min(prefix.size(), result.output.size())), c.result);
        }
        EXPECT_EQ(read_bytes(file), c.after);
    }
}

TEST_F(EditFileToolTest, RelativePathsResolveAgainstTheWorkingDirectory) {
    fs::create_directories(dir / "src");
    write_bytes(dir / "src" / "a.txt", "old\n");
    // The path goes through "..", so the edit must still reach src/a.txt, and the message keeps
    // the spelling as given.
    ToolResult const result = call(edit_args("src/../src/a.txt", "old", "new"), dir.path());
    EXPECT_EQ(result.output, "Edited " + shown(dir / "src/../src/a.txt") + " (1 replacement)\n@@ -1 +1 @@\n-old\n+new");
    EXPECT_EQ(read_bytes(dir / "src" / "a.txt"), "new\n");
}

TEST_F(EditFileToolTest, Failures) {
    std::string const missing = shown(dir / "missing.txt");
    write_bytes(dir / "twice.txt", "item\nitem\n");
    write_bytes(dir / "lf.txt", "x\ny\n");
    write_bytes(dir / "dup.txt", "  call_it();\nother\n\tcall_it();\n");
    write_bytes(dir / "fuzzy.txt", "    alpha_beta_gamma();\n");
    write_bytes(dir / "loose.txt", "    total = first + second;\n");
    write_bytes(dir / "gb.bin", "\xC4\xE3\xBA\xC3\n");
    // An explicit length is needed because the UTF-16 bytes include NULs, which would end a plain
    // string literal early.
    write_bytes(dir / "utf16.txt", std::string_view("\xFF\xFEh\0i\0\n\0", 8));
    write_bytes(dir / "latin1.md", "caf\xE9 \xFF\xFE\n");
    fs::create_directories(dir / "folder");
    // A named pipe, which the tool must reject without opening and waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    struct Case {
        std::string arguments;
        std::string expected;
    };
    std::string const folder = shown(dir / "folder");
    Case const cases[] = {
        {R"({"file_path":"a","old_string":"x"})",
         "edit_file: invalid arguments: missing field `new_string` at line 1 column 34. Expected "
         R"({"file_path","old_string","new_string"}.)"},
        {R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":"yes"})",
         "edit_file: invalid arguments: invalid type: string \"yes\", expected a boolean at line 1 column 70. "
         R"(Expected {"file_path","old_string","new_string"}.)"},
        {"not json", "edit_file: invalid arguments: expected ident at line 1 column 2. "
                     R"(Expected {"file_path","old_string","new_string"}.)"},
        // The argument checks come before any file-system call: the missing file is never noticed.
        {edit_args(dir / "missing.txt", "", ""),
         "edit_file: old_string and new_string are identical — nothing to change."},
        {edit_args(dir / "missing.txt", "same", "same"),
         "edit_file: old_string and new_string are identical — nothing to change."},
        {edit_args(dir / "missing.txt", "", "text"),
         "edit_file: old_string is empty — provide the exact text fragment to replace."},
        {edit_args(dir / "missing.txt", "a", "b"),
         "edit_file: cannot read " + missing + ": " + missing + " does not exist"},
        // The system calls would see "lf.txt" and edit it.
        {R"({"file_path":"lf.txt\u0000.bak","old_string":"x","new_string":"z"})",
         "edit_file: `file_path` holds a NUL character, which no file name can contain; nothing was read or "
         "written."},
        {edit_args(dir / "folder", "a", "b"), "edit_file: cannot read " + folder + ": " + folder + " is a directory"},
        // Neither is read: /dev/zero never ends, the pipe would hold the open until a writer came.
        {edit_args("/dev/zero", "a", "b"),
         "edit_file: cannot read /dev/zero: /dev/zero is a device, not a regular file"},
        {edit_args(dir / "pipe", "a", "b"), "edit_file: cannot read " + shown(dir / "pipe") + ": " +
                                                shown(dir / "pipe") + " is a named pipe, not a regular file"},
        {edit_args(dir / "gb.bin", "a", "b"),
         "edit_file: cannot read " + shown(dir / "gb.bin") +
             " as UTF-8 or a supported legacy text encoding (GBK/GB18030). Convert it to UTF-8 first. The file was "
             "NOT modified."},
        {edit_args(dir / "utf16.txt", "h", "b"),
         "edit_file: cannot read " + shown(dir / "utf16.txt") +
             " as UTF-8 or a supported legacy text encoding (GBK/GB18030). Convert it to UTF-8 first. The file was "
             "NOT modified."},
        {edit_args(dir / "latin1.md", "caf", "b"),
         "edit_file: cannot read " + shown(dir / "latin1.md") +
             " as UTF-8 or a supported legacy text encoding (GBK/GB18030). Convert it to UTF-8 first. The file was "
             "NOT modified."},
        {edit_args(dir / "twice.txt", "item", "thing"),
         "edit_file: old_string appears 2 times in " + shown(dir / "twice.txt") +
             " — it must be unique. Add surrounding context to disambiguate, or set replace_all=true. The file was "
             "NOT modified."},
        {edit_args(dir / "lf.txt", "x\r\ny", "x\ny"),
         "edit_file: old_string and new_string are identical after line-ending normalization — nothing to change."},
        {edit_args(dir / "fuzzy.txt", "alpha_beta_gamma();  ", "alpha_beta_gamma();"),
         "edit_file: the fuzzy (whitespace-normalized) match produced no change — old_string and new_string differ "
         "only in whitespace."},
        {edit_args(dir / "loose.txt", "total=first+second;", "total = first + second;"),
         "edit_file: the whitespace-insensitive match produced no change — old_string and new_string differ only in "
         "whitespace."},
        {edit_args(dir / "twice.txt", "thing_not_there", "thing"),
         "edit_file: old_string not found in " + shown(dir / "twice.txt") +
             ". The file was NOT modified. Re-read the file and copy the exact current text (including whitespace)."},
        // A fuzzy match found twice is not used, and nothing else matches.
        {edit_args(dir / "dup.txt", "call_it();  ", "x();"),
         "edit_file: old_string not found in " + shown(dir / "dup.txt") +
             ". The file was NOT modified. The closest current line starts at line 1: \"call_it();\". The file's "
             "CURRENT text for lines 1-3 follows verbatim — build old_string from it rather than from memory:\n"
             "--- current lines 1-3 ---\n  call_it();\nother\n\tcall_it();\n--- end current lines ---"},
        {edit_args(dir / "loose.txt", "total = first - second;", "x"),
         "edit_file: old_string not found in " + shown(dir / "loose.txt") +
             ". The file was NOT modified. The closest current line starts at line 1: \"total = first + second;\". "
             "The file's CURRENT text for lines 1-1 follows verbatim — build old_string from it rather than from "
             "memory:\n--- current lines 1-1 ---\n    total = first + second;\n--- end current lines ---"},
    };
    // Snapshots regular files only; the folder and the pipe are skipped since they cannot be read
    // as bytes.
    std::vector<std::pair<fs::path, std::string>> before;
    for (auto const& entry : fs::directory_iterator(dir.path()))
        if (entry.is_regular_file()) before.emplace_back(entry.path(), read_bytes(entry.path()));

    for (Case const& c : cases) {
        ToolResult const result = call(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.expected) << c.arguments;
    }
    for (auto const& [path, bytes] : before) EXPECT_EQ(read_bytes(path), bytes) << path;
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

TEST_F(EditFileToolTest, TheFileIsReplacedWhole) {
    fs::path const file = dir / "mode.txt";
    write_bytes(file, "keep\nold\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    EXPECT_FALSE(call(edit_args(file, "old", "new")).is_error);

    // A new file was renamed over the old one (a reader never sees half an edit), with the old
    // file's mode, and nothing else is left in the folder.
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A different inode shows a new file was renamed over the old one rather than the old one
    // rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_EQ(read_bytes(file), "keep\nnew\n");
    // Exactly one entry in the folder means no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Through a symbolic link the link's target is edited and the link stays.
    fs::create_symlink("mode.txt", dir / "link.txt");
    EXPECT_FALSE(call(edit_args(dir / "link.txt", "new", "newer")).is_error);
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(read_bytes(file), "keep\nnewer\n");
}

TEST_F(EditFileToolTest, ChangeBetweenReadAndCommitIsRefused) {
    fs::path const file = dir / "shared.txt";
    write_bytes(file, "value = 1\n");
    auto hooked = std::make_shared<HookedWorld>(runtime, world);
    // Only read 0 triggers the change, so commit_edit's re-read (index 1) sees the new bytes and
    // refuses; the log shows two reads and no write.
    hooked->after_read = [&](int index) {
        if (index == 0) write_bytes(file, "value = 1\nadded by another program\n");
    };
    EditFileTool edit(runtime, hooked);
    ToolResult const result = call_with(edit, edit_args(file, "value = 1", "value = 2"));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "edit_file: " + shown(file) +
                                 " changed after it was read. The file was NOT modified. Re-read it and retry the "
                                 "edit against the current content.");
    EXPECT_EQ(read_bytes(file), "value = 1\nadded by another program\n");
    EXPECT_EQ(hooked->log(), (std::vector<std::string>{"read", "read"}));
}

TEST_F(EditFileToolTest, CommitFailures) {
    // The file disappears between the read and the commit.
    fs::path const file = dir / "gone.txt";
    write_bytes(file, "value = 1\n");
    auto hooked = std::make_shared<HookedWorld>(runtime, world);
    // The file is removed after the first read, so the lock and decode succeed and only the
    // re-read in commit_edit fails.
    hooked->after_read = [&](int index) {
        if (index == 0) fs::remove(file);
    };
    EditFileTool edit(runtime, hooked);
    EXPECT_EQ(call_with(edit, edit_args(file, "1", "2")).output, "edit_file: cannot re-read " + shown(file) +
                                                                     " before commit: " + shown(file) +
                                                                     " does not exist. The file was NOT modified.");

    // The world refuses the write.
    fs::path const locked = dir / "locked.txt";
    write_bytes(locked, "value = 1\n");
    // A read-only world still reads, so the edit reaches commit_edit and only the write is
    // refused.
    world::LocalWorldOptions options;
    options.read_only = true;
    EditFileTool read_only(runtime, std::make_shared<world::LocalWorld>(runtime, options));
    ToolResult const refused = call_with(read_only, edit_args(locked, "1", "2"));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.output, "edit_file: failed to write " + shown(locked) + ": this filesystem world is read-only");
    EXPECT_EQ(read_bytes(locked), "value = 1\n");

    // A text GB18030 cannot hold (here: bytes that are not UTF-8 at all).
    fs::path const gb = dir / "gb.txt";
    write_bytes(gb, "\xC4\xE3\n");
    // Called directly with original equal to the file's bytes, so the comparison passes and only
    // encoding can fail.
    auto const failure =
        runtime.block_on(commit_edit(*world, gb, "\xC4\xE3\n", "bad \xFF\n", text_encoding::TextEncoding::Gb18030));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "edit_file: cannot re-encode the edit to " + shown(gb) +
                            "'s original encoding; the file was NOT modified. Convert it to UTF-8 first.");
    EXPECT_EQ(read_bytes(gb), "\xC4\xE3\n");
}

TEST_F(EditFileToolTest, LocksAreSharedWhileHeld) {
    fs::path const key = dir / "a.txt";
    std::shared_ptr<FileLock> first = lock_for_path(key);
    std::shared_ptr<FileLock> second = lock_for_path(key);
    EXPECT_EQ(first, second);
    EXPECT_NE(lock_for_path(dir / "b.txt"), first);
    // try_acquire returns an engaged permit here because both pointers name one semaphore with its
    // single permit free; the second try therefore fails.
    auto permit = first->try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_FALSE(second->try_acquire());

    // The registry does not keep a lock alive: once nobody holds it, it is gone.
    std::weak_ptr<FileLock> const watch = first;
    // With the permit and all three strong references dropped, only the registry's weak reference
    // remains, so the lock expires.
    permit.reset();
    first.reset();
    second.reset();
    EXPECT_TRUE(watch.expired());
    // A fresh lock comes back for the same key, and its permit is free.
    EXPECT_TRUE(lock_for_path(key)->try_acquire());
}

TEST_F(EditFileToolTest, ConcurrentEditsOfOneFileTakeTurns) {
    fs::path const file = dir / "both.txt";
    write_bytes(file, "one\ntwo\n");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> const released = release.get_future().share();
    auto hooked = std::make_shared<HookedWorld>(runtime, world);
    // Only the first read blocks, and it signals entered first so the test knows the first edit
    // holds the permit.
    hooked->before_read = [&](int index) {
        if (index == 0) {
            entered.set_value();
            released.wait();
        }
    };
    EditFileTool edit(runtime, hooked);
    auto const context = [&] {
        ToolContext c;
        c.working_dir = dir.path();
        return c;
    };

    // The first edit is held inside its first read, holding the file's lock.
    auto first = runtime.spawn(edit.execute(edit_args(file, "one", "ONE"), context()));
    entered.get_future().wait();
    // The same key run builds, as long as the local world's canonicalize agrees with
    // fs::canonical.
    std::shared_ptr<FileLock> lock = lock_for_path(fs::canonical(file));
    EXPECT_FALSE(lock->try_acquire());

    // The second edit of the same file (under another spelling) waits for that lock.
    auto second = runtime.spawn(edit.execute(edit_args(dir / "." / "both.txt", "two", "TWO"), context()));
    // The count reaches 3 (first edit, this test, second edit) once the second edit holds the lock
    // while waiting; polling gives up after about ten seconds.
    for (int i = 0; lock.use_count() < 3 && i < 10'000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(lock.use_count(), 3) << "the second edit never reached the lock";
    // One read only: the second edit has not read the file while the first holds the permit.
    EXPECT_EQ(hooked->log(), (std::vector<std::string>{"read"}));
    // Dropping the test's reference leaves the lock owned only by the two edits.
    lock.reset();

    release.set_value();
    auto const first_result = first.wait();
    auto const second_result = second.wait();
    ASSERT_TRUE(first_result && second_result);
    EXPECT_FALSE(first_result->is_error) << first_result->output;
    EXPECT_FALSE(second_result->is_error) << second_result->output;
    // The second edit read the file only after the first had written it.
    EXPECT_EQ(hooked->log(), (std::vector<std::string>{"read", "read", "write", "read", "read", "write"}));
    EXPECT_EQ(read_bytes(file), "ONE\nTWO\n");
}

} // namespace
} // namespace nimbrell::edit
