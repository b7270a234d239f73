/*
 * Exercises the reviewer's path confinement against a real temporary layout. The layout is a
 * repository with src/a.rs, a link "escape" to a folder outside it, and a link "alias" back to its
 * own src. Table-driven cases pair inputs with the expected refusal kind, and outside() rebuilds
 * both refusal texts, so any change to their wording shows up here. The tests cover lexical
 * normalisation, check_path with and without a scope, refusal for each tool and argument shape,
 * and before_tool's block or continue decision.
 */
#include "engine/review/confine.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::confine {
namespace {

namespace fs = std::filesystem;

// kRepo and kScope choose which refusal text outside() builds; kPass marks a case that must pass.
constexpr std::string_view kRepo = "repo";
constexpr std::string_view kScope = "scope";
constexpr std::string_view kPass = "";

std::string outside(std::string_view kind, std::string_view text) {
    if (kind == kRepo)
        return "path '" + std::string(text) +
               "' is outside the review repository; review tools may only access files within the repo";
    return "path '" + std::string(text) +
           "' is outside the review scope; tools may only access the changed/reviewable files (and their parent "
           "directories)";
}

// A repository with a file, a link to a folder outside it and a link that stays inside.
class Confinement : public ::testing::Test {
protected:
    // Creating the links needs a file system with directory symlinks. "escape" resolves outside
    // the repository, while "alias" resolves back inside it.
    void SetUp() override {
        fs::create_directories(repo_ / "src");
        std::ofstream(repo_ / "src/a.rs") << "fn a() {}\n";
        fs::create_directories(outside_ / "secret");
        std::ofstream(outside_ / "secret/key") << "k\n";
        fs::create_directory_symlink(outside_ / "secret", repo_ / "escape");
        fs::create_directory_symlink(repo_ / "src", repo_ / "alias");
    }

    // Declared before repo_ and outside_, which are initialised from it; reordering these fields
    // would use dir_ before it exists.
    korvane::testing::TempDir dir_;
    fs::path repo_ = dir_ / "repo";
    fs::path outside_ = dir_ / "outside";
};

TEST(NormalizePath, IsLexical) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The cases cover extra ".." at the top being dropped ("../x" to "x", "/.." to "/"), trailing
    // and doubled slashes, and "." becoming empty.
    Case const cases[] = {{"/r/./a/../b", "/r/b"}, {"../x", "x"}, {"a/../../b", "b"},   {"/..", "/"},
                          {"a/b/", "a/b"},         {".", ""},     {"/r/a//b", "/r/a/b"}};
    for (Case const& c : cases) EXPECT_EQ(normalize_path(c.in), fs::path(c.out)) << c.in;
}

TEST_F(Confinement, PathsInsideTheRepositoryOnly) {
    auto const confinement = new_confinement(repo_);
    std::string const root = repo_.string();
    struct Case {
        std::string text;
        std::string_view refusal;
    };
    // root + "-other/x" proves the comparison is component-wise. The escape cases show that
    // lexical containment alone is not enough, while "alias" shows that a link staying inside
    // passes.
    Case const cases[] = {
        {"src/a.rs", kPass},
        {"src/missing/deeper.rs", kPass},
        {root + "/src/a.rs", kPass},
        {".", kPass},
        {"alias/a.rs", kPass}, // a link that stays inside
        {"../outside/secret/key", kRepo},
        {"/etc/passwd", kRepo},
        {root + "/src/../../z", kRepo},
        {root + "-other/x", kRepo},              // a sibling whose name extends the root's
        {"escape/key", kRepo},                   // lexically inside, through a link outside
        {"escape/not-there/x", kRepo},           // the nearest existing entry is the link's target
        {"escape/../outside/secret/key", kRepo}, // ".." after a link: the file system goes elsewhere
        {"~/.ssh/id_ed25519", kRepo},            // the tools expand "~" to the home
        {"C:\\other\\y", kRepo},
    };
    for (Case const& c : cases) {
        auto const checked = check_path(confinement->root(), confinement->scope(), c.text);
        if (c.refusal == kPass)
            EXPECT_TRUE(checked) << c.text << ": " << checked.error();
        else
            EXPECT_EQ((checked ? std::string() : checked.error()), outside(c.refusal, c.text)) << c.text;
    }
}

TEST_F(Confinement, ScopeAllowsListedFilesAndTheirFolders) {
    // The blank entry and the absolute one are dropped, the spaces are trimmed, and "docs/./b.md"
    // normalises, leaving exactly two entries.
    std::vector<std::string> const files = {" src/a.rs ", "docs/./b.md", "", "/abs/x"};
    auto const confinement = with_scope(new_confinement(repo_), files);
    ASSERT_TRUE(confinement->scope());
    EXPECT_EQ(*confinement->scope(), (Scope{"src/a.rs", "docs/b.md"}));
    struct Case {
        std::string_view text;
        std::string_view refusal;
    };
    // "docs" passes as a leading folder of docs/b.md. "../x" is refused as outside the repository,
    // because that check runs before the scope.
    Case const cases[] = {
        {"src/a.rs", kPass},           {"src", kPass},         {"docs", kPass},
        {"./src/../docs/b.md", kPass}, {".", kScope},          {"src/c.rs", kScope},
        {"SRC/a.rs", kScope},          {"src/a.rs/x", kScope}, {"../x", kRepo},
    };
    for (Case const& c : cases) {
        auto const checked = check_path(confinement->root(), confinement->scope(), c.text);
        if (c.refusal == kPass)
            EXPECT_TRUE(checked) << c.text << ": " << checked.error();
        else
            EXPECT_EQ((checked ? std::string() : checked.error()), outside(c.refusal, c.text)) << c.text;
    }

    // Every entry here is skipped, so no scope remains, just as with an empty list.
    std::vector<std::string> const unusable = {"  ", "\t", "/abs/only", ".."};
    EXPECT_FALSE(with_scope(new_confinement(repo_), unusable)->scope());
    EXPECT_FALSE(with_scope(new_confinement(repo_), {})->scope());
}

TEST_F(Confinement, EveryPathArgumentOfEveryToolIsChecked) {
    auto const open = new_confinement(repo_);
    std::vector<std::string> const files = {"src/a.rs"};
    auto const scoped = with_scope(new_confinement(repo_), files);
    struct Case {
        std::string_view name;
        ScopeConfinement const* confinement;
        std::string_view tool;
        std::string arguments;
        std::optional<std::string> refusal;
    };
    Case const cases[] = {
        {"plain read", open.get(), "read_file", R"json({"file_path":"src/a.rs"})json", std::nullopt},
        {"read outside", open.get(), "read_file", R"json({"file_path":"../outside/secret/key"})json",
         outside(kRepo, "../outside/secret/key")},
        {"every key", open.get(), "list_directory", R"json({"dir":"/tmp"})json", outside(kRepo, "/tmp")},
        {"file key", open.get(), "read_symbol", R"json({"file":"/etc/hosts","symbol":"x"})json",
         outside(kRepo, "/etc/hosts")},
        {"paths array, first outside one wins", open.get(), "ast_grep",
         R"json({"pattern":"f($A)","paths":["src",7,"/etc","/usr"]})json", outside(kRepo, "/etc")},
        {"non-string path ignored", open.get(), "read_file", R"json({"file_path":12})json", std::nullopt},
        {"not JSON", open.get(), "read_file", "{oops", std::nullopt},
        {"grep needs a path under scope", scoped.get(), "grep", R"json({"pattern":"x"})json",
         std::string(kPathRequired)},
        {"grep without path, no scope", open.get(), "grep", R"json({"pattern":"x"})json", std::nullopt},
        {"trace_callers needs none", scoped.get(), "trace_callers", R"json({"symbol":"x"})json", std::nullopt},
        {"report_finding needs none", scoped.get(), "report_finding", R"json({"file_path":"src/a.rs"})json",
         std::nullopt},
        {"scoped read", scoped.get(), "read_file", R"json({"file_path":"src/a.rs"})json", std::nullopt},
        // File-name patterns move a walk's base: their folder part is checked too.
        {"glob absolute pattern", open.get(), "glob", R"json({"pattern":"/etc/**"})json", outside(kRepo, "/etc/**")},
        {"glob home pattern", open.get(), "glob", R"json({"pattern":"~/.ssh/*"})json", outside(kRepo, "~/.ssh/*")},
        {"glob climbing pattern", open.get(), "glob", R"json({"pattern":"../../*","path":"src"})json",
         outside(kRepo, "../../*")},
        {"glob dot-dot after a wildcard", open.get(), "glob", R"json({"pattern":"**/../../x"})json",
         outside(kRepo, "**/../../x")},
        {"glob through a link", open.get(), "glob", R"json({"pattern":"escape/*"})json", outside(kRepo, "escape/*")},
        {"glob inside", open.get(), "glob", R"json({"pattern":"src/**/*.rs"})json", std::nullopt},
        {"glob absolute inside counts as a path", scoped.get(), "glob",
         "{\"pattern\":\"" + (repo_ / "src").string() + "/*.rs\"}", std::nullopt},
        {"glob pattern outside the scope", scoped.get(), "glob", R"json({"pattern":"docs/*","path":"."})json",
         outside(kScope, ".")},
        {"glob folder outside the scope", scoped.get(), "glob", R"json({"pattern":"lib/*.rs","path":"src"})json",
         outside(kScope, "lib/*.rs")},
        {"grep include filter", open.get(), "grep", R"json({"pattern":"k","include":"/etc/*.conf"})json",
         outside(kRepo, "/etc/*.conf")},
        {"glob filter of another tool", open.get(), "search_files", R"json({"query":"k","glob":"../../**"})json",
         outside(kRepo, "../../**")},
        {"grep pattern is a regex, not a path", open.get(), "grep", R"json({"pattern":"/etc/.*"})json", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(c.confinement->refusal(c.tool, c.arguments), c.refusal) << c.name;
}

TEST_F(Confinement, RefusedCallsDoNotRun) {
    auto const confinement = new_confinement(repo_);
    // The path is lexically inside the repository but leaves it through the link, so only the
    // on-disk check refuses it.
    ToolCall call{"c1", "read_file", R"json({"file_path":"escape/key"})json"};
    korvane::async::Runtime runtime;
    // The tool and request handles are unused by the check, so null is passed for both.
    auto const refused = runtime.spawn(confinement->before_tool(call, nullptr, nullptr)).wait();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, hook::block_outcome(outside(kRepo, "escape/key")));
    ToolCall fine{"c2", "read_file", R"json({"file_path":"src/a.rs"})json"};
    auto const passed = runtime.spawn(confinement->before_tool(fine, nullptr, nullptr)).wait();
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, MiddlewareDecision(MiddlewareDecision::Continue{}));
    // A passing call's arguments come back unchanged.
    EXPECT_EQ(fine.arguments, R"json({"file_path":"src/a.rs"})json");
}

} // namespace
} // namespace nimbrell::confine
