// The memory message: its text from real memory files, the cut at 4,000 characters, and its place
// in new and resumed conversations.
#include "desktop/guards/memory_injection.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"
#include "testing/temp_dir.hpp"

namespace korvane::hooks {
namespace {

using nimbrell::Message;
namespace message = nimbrell::message;

class MemoryInjection : public ::testing::Test {
protected:
    // The parent directories are created first. The temporary stream is flushed and closed at the
    // end of the statement, before anything reads the file.
    void write(std::filesystem::path const& file, std::string const& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::size_t memory_messages(std::vector<Message> const& conversation) {
        return static_cast<std::size_t>(std::count_if(conversation.begin(), conversation.end(), [](auto const& m) {
            return m.role == nimbrell::Role::System && m.text.starts_with(kMemoryMarker);
        }));
    }

    testing::TempDir home_;
    testing::TempDir project_;
    // The temp directories are declared before this member, so they already exist when the
    // locations are built from them.
    memory_prompt::MemoryLocations locations_ =
        memory_prompt::build_memory_section(project_.path().string(), std::nullopt, home_.path());
};

TEST_F(MemoryInjection, TextFromTheUsersAndTheProjectsFiles) {
    // Before any file is written there are no entries, so the text is empty.
    EXPECT_EQ(read_memory_text(locations_), "") << "no files: no memory";
    write(home_ / "memory.md", "# Memory\n- answer in English\n");
    // The `.nimbrell` entry comes out before the `.korvane` one, which fixes the order of the
    // project files. The "# Memory" heading in the user's file does not become an entry.
    write(project_ / ".nimbrell" / "memory.md", "- tests use real SQLite\n");
    write(project_ / ".korvane" / "memory.md", "- never push to main\n");
    EXPECT_EQ(read_memory_text(locations_),
              "=== MEMORY ===\nThe user has asked you to remember these facts and preferences:\n\n[Global]\n- answer "
              "in English\n\n[Project: " +
                  locations_.project_name + "]\n- tests use real SQLite\n- never push to main\n");
    // With only project entries, the text has no `[Global]` section.
    EXPECT_EQ(memory_text({}, {"x"}, "app"),
              "=== MEMORY ===\nThe user has asked you to remember these facts and preferences:\n\n[Project: app]\n- "
              "x\n");
}

TEST_F(MemoryInjection, LongMemoryIsCutAfterFourThousandCharacters) {
    // 5,000 characters of two-byte text: the cut counts characters, not bytes.
    std::string entry;
    // Each "é" takes two bytes in UTF-8, so the entry is 10,000 bytes but 5,000 characters.
    for (int i = 0; i < 5000; ++i) entry += "é";
    std::string const text = memory_text({entry}, {}, "app");
    std::string_view const note = "\n[...truncated, open Settings > Memory to review]";
    ASSERT_TRUE(text.ends_with(note));
    // The part before the note is exactly 4000 characters, and that count includes the marker and
    // header lines.
    EXPECT_EQ(text::count_scalars(std::string_view(text).substr(0, text.size() - note.size())), 4000u);
    EXPECT_FALSE(memory_text({"short"}, {}, "app").ends_with(note));
}

TEST_F(MemoryInjection, Placement) {
    std::string const fresh = memory_text({"new fact"}, {}, "app");
    std::string const stale = memory_text({"old fact"}, {}, "app");
    Message const system = message::system_message("You are Korvane");
    Message const user = message::user_message("hi");
    struct Case {
        char const* what;
        std::vector<Message> conversation;
        bool reuse;
        std::string text;
        std::vector<std::string> expected; // the texts afterwards
    };
    // The cases cover each branch of `place_memory`: new with text or empty, resumed with a stale
    // message (replaced or removed), and resumed without one (inserted after the System message,
    // or nothing when the text is empty).
    std::vector<Case> const cases = {
        {"new session: appended at the end", {system, user}, false, fresh, {"You are Korvane", "hi", fresh}},
        {"new session, empty memory: nothing", {system}, false, "", {"You are Korvane"}},
        {"resumed: replaced in its place",
         {system, user, message::system_message(stale)},
         true,
         fresh,
         {"You are Korvane", "hi", fresh}},
        {"resumed with empty memory: removed",
         {system, message::system_message(stale), user},
         true,
         "",
         {"You are Korvane", "hi"}},
        {"resumed without one: after the leading system messages",
         {system, user},
         true,
         fresh,
         {"You are Korvane", fresh, "hi"}},
        {"resumed, none and empty: nothing", {system, user}, true, "", {"You are Korvane", "hi"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Message> conversation = c.conversation;
        place_memory(conversation, c.reuse, c.text);
        std::vector<std::string> texts;
        for (auto const& m : conversation) texts.push_back(m.text);
        EXPECT_EQ(texts, c.expected);
    }
}

TEST_F(MemoryInjection, AResumedSessionKeepsOneMessage) {
    async::Runtime runtime;
    write(home_ / "memory.md", "- one\n");
    MemoryHook hook(runtime, locations_);
    std::vector<Message> conversation = {message::system_message("You are Korvane")};
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, false)));
    // The file changes between starts, so a resume must read it again rather than keep the earlier
    // text.
    write(home_ / "memory.md", "- one\n- two\n");
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, true)));
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, true)));
    EXPECT_EQ(memory_messages(conversation), 1u);
    // The memory message is last because the first start appended it and each resume replaced it
    // in place.
    EXPECT_NE(conversation.back().text.find("- two\n"), std::string::npos) << "the files as they are now";
}

} // namespace
} // namespace korvane::hooks
