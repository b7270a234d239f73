/*
 * Checks the workspace records against fixed texts: both stores must read and write back byte for
 * byte, `legacy_projection` must reproduce the fixture "workspaces.json" from "projects.json", and
 * each reply's compact and pretty forms must agree with what Python and jq produce for the same
 * text. Reading is checked through `reread`, whose result is either the written-back compact text
 * or the exact rejection, so one expected string covers both outcomes. The session-file tests go
 * through `command_args::decode_arg`, whose rejections name the argument key and the command.
 */
#include "desktop/forms/workspace_records.hpp"

#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// Both fixtures must write back unchanged in the pretty form, so any change to key order, defaults
// or indentation in the records shows up here as a text difference.
TEST(WorkspaceStores, FixturesRoundTripAndTheLegacyListIsTheProjection) {
    std::string const projects_text = fixture("projects.json");
    std::string const legacy_text = fixture("workspaces.json");
    auto const projects = json_forms::read<ProjectStore>(projects_text);
    ASSERT_TRUE(projects) << projects.error();
    auto const legacy = json_forms::read<LegacyWorkspaceStore>(legacy_text);
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(json_forms::write_pretty(*projects), projects_text);
    EXPECT_EQ(json_forms::write_pretty(*legacy), legacy_text);
    // The projection leaves out the hidden project and the one whose primary folder is gone, and
    // lists the path the two removed projects share once.
    EXPECT_EQ(json_forms::write_pretty(legacy_projection(*projects)), legacy_text);

    // The compact project text goes to Python, and the pretty form it hands back must match the
    // fixture; one answer is expected per text sent, so an empty reply is reported as python3 not
    // answering.
    auto const python = testing::python_json_forms({json_forms::write_compact(*projects)});
    ASSERT_EQ(python.size(), 1u) << "python3 did not answer";
    EXPECT_EQ(python[0].pretty, projects_text);
    // An empty store still writes both keys, each as an empty array, in declared order.
    EXPECT_EQ(json_forms::write_pretty(ProjectStore{}),
              "{\n  \"projects\": [],\n  \"absorbed_legacy_removed_paths\": []\n}");
}

// Each project built here has exactly one folder and that folder is its primary, so none is
// dropped for a missing primary folder and only `hidden` and `removed_at` decide the outcome.
TEST(WorkspaceStores, ProjectionRules) {
    auto const project = [](std::string id, std::string path, bool hidden, std::optional<std::uint64_t> removed_at) {
        StoredWorkspaceProject p;
        p.id = id;
        p.name = id;
        p.primary_folder_id = "f-" + id;
        // Fields in order: id "f-<id>", the given path, name, added_at 1, no git root.
        p.folders.push_back({"f-" + id, std::move(path), id, 1, std::nullopt});
        p.hidden = hidden;
        p.removed_at = removed_at;
        return p;
    };
    // Traced: a (/x, hidden, removed) and b (/x, removed) both give /x, listed once; c is hidden
    // and live, so it adds nothing; d gives /X, kept apart from /x; only e is live and visible, so
    // it is the single recent entry, and b shows a removed project is kept out of `recent` even
    // when not hidden.
    ProjectStore store;
    store.projects = {project("a", "/x", true, 5), project("b", "/x", false, 6), project("c", "/y", true, std::nullopt),
                      project("d", "/X", false, 7), project("e", "/z", false, std::nullopt)};
    LegacyWorkspaceStore const legacy = legacy_projection(store);
    // A hidden and removed project still counts as removed; paths compare exactly.
    EXPECT_EQ(legacy.removed_paths, (std::vector<std::string>{"/x", "/X"}));
    ASSERT_EQ(legacy.recent.size(), 1u);
    EXPECT_EQ(legacy.recent[0].path, "/z");
}

// Each case pairs an input with the compact text it writes back after reading, or with the exact
// rejection.
TEST(WorkspaceStores, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // The smallest folder and project that read: required keys only.
    std::string const folder = R"({"id":"f","path":"/p","name":"p","added_at":1})";
    std::string const project_keys = R"("id":"p","folders":[)" + folder +
                                     R"(],"primary_folder_id":"f","name":"p",)"
                                     R"("last_opened_at":2,"added_at":1)";
    // Missing-field rejections point at the `}` closing the object that lacks the key: in the
    // missing `folders` case 89 characters precede that brace, giving column 90; the
    // `primary_folder_id` case drops that 24-character key but adds `"folders":[],` (13), so its
    // brace sits at 79. A revision of -1 is refused as not u64, and "{}" reads as an empty store,
    // so the store's own arrays may be absent while a project's `folders` may not.
    std::vector<Case> const cases = {
        // No git identity: no key at all, not null.
        {R"({"projects":[{)" + project_keys + "}]}",
         R"({"projects":[{)" + project_keys +
             R"(,"display_name":null,"sort_order":null,"is_permanent_worktree":false,"hidden":false,)"
             R"("removed_at":null,"revision":0}],"absorbed_legacy_removed_paths":[]})"},
        {R"({"projects":[{"id":"p","folders":[{"id":"f","path":"/p","name":"p","added_at":1,"git_root":null}],)"
         R"("primary_folder_id":"f","name":"p","last_opened_at":2,"added_at":1,"sort_order":3}]})",
         R"({"projects":[{)" + project_keys +
             R"(,"display_name":null,"sort_order":3,"is_permanent_worktree":false,"hidden":false,)"
             R"("removed_at":null,"revision":0}],"absorbed_legacy_removed_paths":[]})"},
        {R"({"projects":[{"id":"p","primary_folder_id":"f","name":"p","last_opened_at":2,"added_at":1}]})",
         "missing field `folders` at line 1 column 90"},
        {R"({"projects":[{"id":"p","folders":[],"name":"p","last_opened_at":2,"added_at":1}]})",
         "missing field `primary_folder_id` at line 1 column 79"},
        {R"({"projects":[{"id":"p","folders":[{"id":"f","path":"/p","name":"p"}]}]})",
         "missing field `added_at` at line 1 column 67"},
        {R"({"projects":[{)" + project_keys + R"(,"revision":-1}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 162"},
        {R"({"projects":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
        {"{}", R"({"projects":[],"absorbed_legacy_removed_paths":[]})"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<ProjectStore>(c.text), c.result) << c.text;
    // A legacy entry may omit `added_at` (read as 0) and the optional keys, unlike a stored
    // folder, where `added_at` is required; `removed_paths` defaults to an empty list.
    EXPECT_EQ(reread<LegacyWorkspaceStore>(R"({"recent":[{"path":"/p","name":"p","last_opened_at":3}]})"),
              R"({"recent":[{"path":"/p","name":"p","last_opened_at":3,"added_at":0,"display_name":null,)"
              R"("sort_order":null,"is_worktree":false}],"removed_paths":[]})");
    // `name` is required; the error lands on the entry's closing brace, after 12 + 12 + 18
    // characters, at column 43.
    EXPECT_EQ(reread<LegacyWorkspaceStore>(R"({"recent":[{"path":"/p","last_opened_at":3}]})"),
              "missing field `name` at line 1 column 43");
}

// Builds one value per reply kind, with non-ASCII folder names, encodes each with
// `command_reply::encode`, checks a few texts literally for their key spelling, then requires
// every text to match Python's and jq's renderings.
TEST(WorkspaceReplies, WrittenFormsMatchPythonAndJq) {
    WorkspaceProjectView view;
    view.id = "p-1";
    view.path = "/home/dev/korvane";
    view.name = "korvane";
    view.last_opened_at = 3;
    view.added_at = 1;
    // Folder fields in order: id, path, name, added_at, available, is_primary; the second folder
    // is unavailable and not primary.
    view.folders = {{"f-1", "/home/dev/korvane", "korvane", 1, true, true},
                    {"f-2", "/home/dev/界面", "界面", 2, false, false}};
    view.primary_folder_id = "f-1";
    view.available = true;
    view.revision = 7;
    // Positional: project id, task root, no source dir, the two roots with the task root first,
    // revision 7, not detached; the missing second root is neither available nor a repository.
    SessionProjectScope scope{"p-1",
                              "/home/dev/korvane",
                              std::nullopt,
                              {{"f-1", "/home/dev/korvane", "korvane", true, true, true},
                               {"f-2", "/home/dev/界面", "界面", false, false, false}},
                              7,
                              false};
    // Results, the unavailable folder, generation 12, and cancelled set, so a cancelled reply that
    // still carries results is covered.
    ProjectFileSearchResult search{
        {{"f-1", "korvane", "src/main.rs", EntryType::File}, {"f-1", "korvane", "src", EntryType::Directory}},
        {{"f-2", "界面"}},
        12,
        true};
    // Branch, upstream, ahead 2, behind 0, staged yes, unstaged no, one staged path, no unstaged
    // paths.
    GitBranchStatus branch{"main", "origin/main", 2, 0, true, false, {"a.rs"}, {}};
    GitTreeStatuses tree{
        "/home/dev/korvane",
        {{"a.rs", GitTreeStatus::Modified}, {"new.txt", GitTreeStatus::Untracked}, {"out", GitTreeStatus::Ignored}}};
    // In struct order: is_repo, installed, authenticated, has_origin, origin host, web URL, no
    // current branch, on_default_branch.
    GitHostStatus host{true, true, false, true, "github.com", "https://github.com/o/r", std::nullopt, true};
    // A rename with its old path and a diff text that needs escaping, and a binary typechange with
    // empty, truncated text.
    GitDiffView diff{true,
                     "HEAD",
                     {{"b.rs", "a.rs", GitDiffStatus::Renamed, 3, 1, false, "@@ -1 +1,3 @@\n-x\n+y\n", false},
                      {"img.png", std::nullopt, GitDiffStatus::Typechange, 0, 0, true, "", true}}};

    // The literal checks below index this list, so entries must keep their positions: 8 is the
    // file content, 12 the branch status, 14 the host status, 15 the diff.
    std::vector<std::string> const texts = {
        command_reply::encode(view),
        command_reply::encode(std::vector<ProjectFolderUsage>{{"f-1", "/home/dev/korvane", 4}}),
        command_reply::encode(std::vector<PrimaryFolderClaim>{{"/home/dev/korvane", "p-1", "Korvane", false}}),
        command_reply::encode(
            std::vector<MovedFolderCandidate>{{"p-1", "korvane", "f-2", "/old/界面", "界面", false, FolderMatch::Git}}),
        command_reply::encode(scope),
        command_reply::encode(GeneralWorkspaceInfo{"/home/dev/chats", "/home/dev/Documents/Korvane", true}),
        command_reply::encode(std::vector<DirEntryView>{{"src", EntryType::Directory}, {"a.rs", EntryType::File}}),
        command_reply::encode(search),
        command_reply::encode(FileContentView{"a.rs", "fn main() {}\n", false, true, false}),
        command_reply::encode(FileDataView{"a.png", "image/png", "iVBORw0KGgo=", 8}),
        command_reply::encode(std::vector<GitCommitEntry>{{"9fceb02d", "修复：链接错误"}}),
        command_reply::encode(std::vector<GitBranchEntry>{{"main", true, false}, {"origin/main", false, true}}),
        command_reply::encode(branch),
        command_reply::encode(tree),
        command_reply::encode(host),
        command_reply::encode(diff),
    };
    // The file-content flags are written in camel case (`tooLarge`, `isDir`).
    EXPECT_EQ(texts[8], R"({"path":"a.rs","content":"fn main() {}\n","binary":false,"tooLarge":true,"isDir":false})");
    // Camel-case keys, and the empty unstaged list written as `[]`.
    EXPECT_EQ(texts[12], R"({"branch":"main","upstreamBranch":"origin/main","ahead":2,"behind":0,"hasStaged":true,)"
                         R"("hasUnstaged":false,"stagedPaths":["a.rs"],"unstagedPaths":[]})");
    // An absent optional is written as `null`, not left out.
    EXPECT_EQ(texts[14], R"({"isRepo":true,"installed":true,"authenticated":false,"hasOrigin":true,)"
                         R"("originHost":"github.com","originWebUrl":"https://github.com/o/r","currentBranch":null,)"
                         R"("onDefaultBranch":true})");
    // The diff reply keeps snake-case keys; only the prefix up to the `diff_text` key is fixed
    // here, leaving the escaped diff text to the tool comparisons.
    EXPECT_TRUE(
        texts[15].starts_with(R"({"is_repo":true,"head_label":"HEAD","files":[{"path":"b.rs","old_path":"a.rs",)"
                              R"("status":"renamed","added":3,"removed":1,"binary":false,"diff_text":)"))
        << texts[15];
    auto const python = testing::python_json_forms(texts);
    auto const jq_compact = testing::jq_forms(texts, false);
    auto const jq_pretty = testing::jq_forms(texts, true);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    // Compact texts must match each tool byte for byte, and `json::pretty_text` of each text must
    // match their pretty renderings.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
        EXPECT_EQ(texts[i], jq_compact[i]);
        EXPECT_EQ(json::pretty_text(texts[i]), jq_pretty[i]);
    }
    // `workspace_get_project` for an unknown project.
    EXPECT_EQ(command_reply::encode(std::optional<WorkspaceProjectView>()), "null");
}

// Multi-byte UTF-8 passes through unchanged; 0xFF and 0xFE never occur in UTF-8, and 0xE7 0x95 is
// a three-byte lead with only one continuation byte, so both are refused with `kInvalidPathText`.
TEST(WorkspaceReplies, PathsThatAreNotUtf8CannotBeSent) {
    EXPECT_EQ(path_text("/home/dev/界面/a.rs").value(), "/home/dev/界面/a.rs");
    EXPECT_EQ(path_text(std::filesystem::path("/home/dev/\xff\xfe.rs")).error(),
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(path_text("/home/\xe7\x95").error(), "path contains invalid UTF-8 characters");
}

TEST(SessionFileArguments, Decoding) {
    struct Case {
        char const* args;
        std::string result; // the refs written back, or the rejection
    };
    // Unknown keys such as `extra` are ignored and an absent `folderId` is written as `null`; a
    // null `kind` counts as a wrong type, not as absent; every rejection is prefixed with the
    // argument key and the command name.
    std::vector<Case> const review = {
        {R"({"sessionFiles":[{"relPath":"a.rs","kind":"created","extra":[1]},{"relPath":"b","kind":"modified","folderId":"f-2"}]})",
         R"([{"relPath":"a.rs","kind":"created","folderId":null},{"relPath":"b","kind":"modified","folderId":"f-2"}])"},
        {R"({"sessionFiles":[{"kind":"created"}]})",
         "invalid args `sessionFiles` for command `review_start`: missing field `relPath`"},
        {R"({"sessionFiles":[{"relPath":"a","kind":null}]})",
         "invalid args `sessionFiles` for command `review_start`: invalid type: null, expected a string"},
        {R"({"sessionFiles":{"relPath":"a","kind":"x"}})",
         "invalid args `sessionFiles` for command `review_start`: invalid type: map, expected a sequence"},
        {R"({"files":[]})", "invalid args `sessionFiles` for command `review_start`: command review_start missing "
                            "required key sessionFiles"},
    };
    for (auto const& c : review) {
        auto const refs = command_args::decode_arg<std::vector<SessionFileRef>>(json::Value::parse(c.args),
                                                                                "review_start", "sessionFiles");
        // The rejection is a JSON value holding a string, read back with `get<std::string>()`.
        EXPECT_EQ(refs ? command_reply::encode(*refs) : refs.error().get<std::string>(), c.result) << c.args;
    }
    // The `git_diff` record has no `folderId`, and `kind` is required there as well, so this input
    // is refused for the missing `kind`.
    auto const diff = command_args::decode_arg<std::vector<DiffSessionFileRef>>(
        json::Value::parse(R"({"sessionFiles":[{"relPath":"a.rs","folderId":"f"}]})"), "git_diff", "sessionFiles");
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().get<std::string>(),
              "invalid args `sessionFiles` for command `git_diff`: missing field `kind`");
}

} // namespace
} // namespace korvane::forms
