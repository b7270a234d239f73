// The project-folders note: its text for several included folders, no note for one, and its place
// in new and resumed conversations.
#include "desktop/guards/project_folders.hpp"

#include <gtest/gtest.h>

namespace korvane::project_folders {
namespace {

using nimbrell::Message;
namespace message = nimbrell::message;

TEST(ProjectFolders, NoteOverTheIncludedFolders) {
    // The fields are name, path, include, primary. "app" is the primary folder, so only it carries
    // the label.
    std::vector<ScopeFolder> scope = {{"app", "/w/app", true, true}, {"lib", "/w/lib", true, false}};
    EXPECT_EQ(multi_folder_note(scope),
              "## Project folders\n- app (primary task folder): /w/app\n- lib: /w/lib\n\nResolve relative paths "
              "from the primary task folder; use absolute paths for the other folders.\nOnly the primary folder's "
              "AGENTS.md / skills / MCP servers are loaded automatically. If another folder contains its own "
              "AGENTS.md or CLAUDE.md, read it yourself before editing files there.");
    // Excluding one folder leaves a single included folder. The empty scope below also gets no
    // note.
    scope[1].include = false;
    EXPECT_EQ(multi_folder_note(scope), std::nullopt) << "one included folder: no note";
    EXPECT_EQ(multi_folder_note({}), std::nullopt);
}

TEST(ProjectFolders, Placement) {
    // The note is placed as given. Only its marker start is what a later resume recognises.
    std::string const note = "## Project folders\n- a: /a\n- b: /b\n";
    Message const system = message::system_message("You are Korvane");
    Message const user = message::user_message("hi");
    Message const old_note = message::system_message("## Project folders\n- old: /old\n");
    struct Case {
        char const* what;
        std::vector<Message> conversation;
        bool reuse;
        std::vector<std::string> expected;
    };
    // In the third case, the old note comes after the user message, so the search over the leading
    // System messages misses it. A new note is inserted after the System message and the old one
    // stays at the end.
    std::vector<Case> const cases = {
        {"new: after the leading system messages", {system, user}, false, {"You are Korvane", note, "hi"}},
        {"resumed: replaced among the leading ones", {system, old_note, user}, true, {"You are Korvane", note, "hi"}},
        {"resumed, only a later one: a new note ahead of the dialogue",
         {system, user, old_note},
         true,
         {"You are Korvane", note, "hi", old_note.text}},
        {"resumed without one", {system, user}, true, {"You are Korvane", note, "hi"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Message> conversation = c.conversation;
        inject_note(conversation, c.reuse, note);
        std::vector<std::string> texts;
        for (auto const& m : conversation) texts.push_back(m.text);
        EXPECT_EQ(texts, c.expected);
    }
}

} // namespace
} // namespace korvane::project_folders
