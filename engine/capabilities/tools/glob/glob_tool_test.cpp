#include "engine/capabilities/tools/glob/glob_tool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/missing_path_hint.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "testing/credentials.hpp"
#include "testing/temp_dir.hpp"
#include "testing/temp_home.hpp"

namespace nimbrell::glob {
namespace {

namespace fs = std::filesystem;
using korvane::json::Value;
using world::test_util::run_program;
using world::test_util::write_file;

std::string args_of(std::string const& pattern, std::optional<std::string> const& path = std::nullopt) {
    Value args{{"pattern", pattern}};
    if (path) args["path"] = *path;
    return args.dump();
}

// The listed paths of a "files found" answer.
std::vector<std::string> listed(ToolResult const& result) {
    std::vector<std::string> lines = world::test_util::lines_of(result.output);
    if (lines.empty() || !lines.front().ends_with(" files found:")) return {};
    lines.erase(lines.begin());
    return lines;
}

class GlobToolTest : public ::testing::Test {
protected:
    // `with_user_folders`: the world's home and configuration folder are the test's own
    // (folders.home(), folders.xdg_config_home()); else it has neither.
    explicit GlobToolTest(bool with_user_folders = false)
        : user_folders_{with_user_folders ? std::optional<fs::path>(folders.home()) : std::nullopt,
                        with_user_folders ? std::optional<fs::path>(folders.xdg_config_home()) : std::nullopt} {}

    ToolResult run(std::string arguments, fs::path working_dir = {},
                   korvane::async::CancellationToken cancel = korvane::async::CancellationToken()) {
        ToolContext context;
        context.working_dir = working_dir.empty() ? dir.path() : working_dir;
        context.cancel_token = std::move(cancel);
        auto result = runtime.block_on(tool.execute(std::move(arguments), std::move(context)));
        EXPECT_TRUE(result.has_value());
        return result ? *result : ToolResult{};
    }

    // The files of an ordinary call, and a check that it was one.
    std::vector<std::string> files(std::string const& pattern, std::optional<std::string> const& path = std::nullopt,
                                   fs::path working_dir = {}) {
        ToolResult const result = run(args_of(pattern, path), std::move(working_dir));
        EXPECT_FALSE(result.is_error) << result.output;
        return listed(result);
    }

    korvane::testing::TempDir dir;
    korvane::testing::TempUserFolders folders;
    world::GitEnvironment user_folders_; // the world's home and git configuration folders
    korvane::async::Runtime runtime;
    std::shared_ptr<world::World> world = world::default_local_world(runtime, user_folders_);
    GlobTool tool{runtime, world};
};

TEST_F(GlobToolTest, DeclarationTheModelSees) {
    EXPECT_EQ(tool.name(), "glob");
    EXPECT_EQ(tool.description(),
              "Find files by glob pattern (e.g. `**/*.rs`, `src/**/*.ts`) under a base directory, gitignore-aware. "
              "`**` crosses directories, `*` does not. Build/VCS/ cache directories are skipped. Relative base "
              "paths resolve against the working directory.");
    EXPECT_EQ(tool.parameters().dump(),
              R"j({"properties":{"path":{"description":"Base directory to search (default: the working directory)",)j"
              R"j("type":"string"},"pattern":{"description":"Glob pattern, e.g. **/*.rs","type":"string"}},)j"
              R"j("required":["pattern"],"type":"object"})j");
    std::string const raw = R"({"pattern":"**/*.rs"})";
    EXPECT_FALSE(tool.requires_approval(raw));
    EXPECT_TRUE(tool.is_read_only());
    EXPECT_FALSE(tool.is_file_reader());
    EXPECT_TRUE(tool.parallel_safe(raw));
    EXPECT_EQ(tool.approval_text(raw), raw);
    EXPECT_EQ(tool.approval_group(raw), std::nullopt);
}

TEST_F(GlobToolTest, CountsAndTheListCut) {
    // Spread over folders and written out of order, so that sorting is what puts them in line.
    for (int i = 249; i >= 0; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%03d.txt", i % 3, i);
        write_file(dir.path(), name, "x");
    }
    write_file(dir.path(), "one/only.md", "x");

    ToolResult const one = run(args_of("**/*.md"));
    EXPECT_FALSE(one.is_error);
    EXPECT_EQ(one.output, "1 files found:\none/only.md");

    ToolResult const many = run(args_of("**/*.txt"));
    std::vector<std::string> const lines = world::test_util::lines_of(many.output);
    ASSERT_EQ(lines.size(), 1u + 100u + 1u);
    EXPECT_EQ(lines.front(), "250 files found:");
    EXPECT_EQ(lines[1], "d0/f000.txt");
    EXPECT_TRUE(std::is_sorted(lines.begin() + 1, lines.end() - 1));
    EXPECT_EQ(lines.back(), "[150 more files not shown]");
    // The shown hundred are the first hundred of the whole sorted list: the 84 of d0, then d1's.
    EXPECT_EQ(lines[84], "d0/f249.txt");
    EXPECT_EQ(lines[100], "d1/f046.txt");

    // Exactly 100: no trailer.
    ToolResult const hundred = run(args_of("d[01]/f*.txt"));
    std::vector<std::string> const hundred_lines = world::test_util::lines_of(hundred.output);
    EXPECT_EQ(hundred_lines.front(), "167 files found:");
    ToolResult const exact = run(args_of("**/f{0[0-9][0-9]}.txt"));
    std::vector<std::string> const exact_lines = world::test_util::lines_of(exact.output);
    ASSERT_EQ(exact_lines.size(), 101u);
    EXPECT_EQ(exact_lines.front(), "100 files found:");
    EXPECT_FALSE(exact_lines.back().starts_with("["));

    ToolResult const none = run(args_of("**/*.zzz"));
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(none.output, "No files matching \"**/*.zzz\"");
}

TEST_F(GlobToolTest, ArgumentPatternAndBaseErrors) {
    write_file(dir.path(), "file.txt", "x");
    write_file(dir.path(), "src/a.rs", "x");
    struct Case {
        std::string arguments;
        std::string expected;
    };
    std::string const base = tool_paths::to_slash_path(dir.path());
    std::vector<Case> const cases = {
        {"{}",
         "glob: invalid arguments: missing field `pattern` at line 1 column 2. Expected {\"pattern\":\"<glob>\"}."},
        {R"({"pattern":7})",
         "glob: invalid arguments: invalid type: integer `7`, expected a string at line 1 column 12. Expected "
         "{\"pattern\":\"<glob>\"}."},
        {"not json", "glob: invalid arguments: expected ident at line 1 column 2. Expected {\"pattern\":\"<glob>\"}."},
        {args_of("src/[abc"), "glob: invalid pattern 'src/[abc': unclosed character class; missing ']'"},
        // A base that is a file, or missing: the nearest-folder hint follows the path.
        {args_of("*", "file.txt"), "glob: base directory does not exist: " + base + "/file.txt" +
                                       tools::nearest_directory_hint(dir / "file.txt", dir.path())},
        {args_of("*", "nope/deeper"), "glob: base directory does not exist: " + base + "/nope/deeper" +
                                          tools::nearest_directory_hint(dir / "nope/deeper", dir.path())},
        // The base is checked before the pattern is compiled.
        {args_of("[", "nope"), "glob: base directory does not exist: " + base + "/nope" +
                                   tools::nearest_directory_hint(dir / "nope", dir.path())},
    };
    for (Case const& c : cases) {
        ToolResult const result = run(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.expected) << c.arguments;
        EXPECT_TRUE(result.images.empty());
    }
    // The hint is not empty here: it names the working directory's entries.
    EXPECT_NE(tools::nearest_directory_hint(dir / "nope", dir.path()), "");
}

TEST(GlobPatternBase, SplitsAnAbsoluteOrHomeFolderOffThePattern) {
    struct Case {
        std::string pattern;
        std::optional<std::string> base;
        std::string rest;
    };
    std::optional<fs::path> const home = fs::path("/home/me");
    std::vector<Case> const cases = {
        {"/proj/src/**/*.rs", "/proj/src", "**/*.rs"},
        {"C:\\proj\\src\\*.ts", "C:\\proj\\src", "*.ts"},
        {"C:/proj/src/**/*.rs", "C:/proj/src", "**/*.rs"},
        {"~/notes/*.md", "/home/me/notes", "*.md"},
        {"~/*.md", "/home/me", "*.md"},
        {"/proj/README.md", "/proj", "README.md"}, // no wildcard: the last separator splits
        {"/proj/", "/proj", "*"},                  // nothing after the folder: everything in it
        {"/proj/src\\sub\\*.rs", "/proj/src\\sub", "*.rs"},
        {"/proj/a\\b*", "/proj/a", "b*"}, // the rest's backslashes become "/"
        {"/proj/x/a\\b/*.c", "/proj/x/a\\b", "*.c"},
        {"src/**/*.ts", std::nullopt, "src/**/*.ts"}, // relative: stays whole, matched below the base
        {"**/*.ts", std::nullopt, "**/*.ts"},
        {"/*.txt", std::nullopt, "/*.txt"},             // the separator at position 0 splits nothing
        {"~user/x/*.md", std::nullopt, "~user/x/*.md"}, // another user's home is not expanded
        {"*", std::nullopt, "*"},
    };
    for (Case const& c : cases) {
        PatternBase const split = split_pattern_base(c.pattern, home);
        EXPECT_EQ(split.base ? std::optional<std::string>(split.base->string()) : std::nullopt, c.base) << c.pattern;
        EXPECT_EQ(split.pattern, c.rest) << c.pattern;
    }
    // Without a home folder "~" is just a name.
    EXPECT_EQ(split_pattern_base("~/notes/*.md", std::nullopt).base, std::nullopt);
}

TEST_F(GlobToolTest, PatternWithItsOwnBaseIgnoresPath) {
    for (char const* f : {"src/a.rs", "src/x/b.rs", "other/c.rs", "README.md", "docs/README.md"})
        write_file(dir.path(), f, "x");
    std::string const root = dir.path().string();

    EXPECT_EQ(files(root + "/src/**/*.rs", "does/not/matter"), (std::vector<std::string>{"src/a.rs", "src/x/b.rs"}));
    // No wildcard: the literal name in that folder.
    EXPECT_EQ(files(root + "/README.md", "docs"), std::vector<std::string>{"README.md"});
    // A trailing separator lists the folder's own files.
    EXPECT_EQ(files(root + "/src/"), std::vector<std::string>{"src/a.rs"});
    // Outside the working directory the whole path is listed, with "/".
    EXPECT_EQ(files(root + "/src/*.rs", std::nullopt, dir / "other"), std::vector<std::string>{root + "/src/a.rs"});
}

TEST_F(GlobToolTest, RelativeDirectoryPartsAreMatchedBelowTheBase) {
    for (char const* f : {"src/a/b.ts", "src/b.ts", "other/src/c.ts", "top.ts", "src/a/deep/d.ts"})
        write_file(dir.path(), f, "x");

    EXPECT_EQ(files("src/**/*.ts"), (std::vector<std::string>{"src/a/b.ts", "src/a/deep/d.ts", "src/b.ts"}));
    EXPECT_EQ(files("*.ts"), std::vector<std::string>{"top.ts"});
    EXPECT_EQ(files("**/*.ts"),
              (std::vector<std::string>{"other/src/c.ts", "src/a/b.ts", "src/a/deep/d.ts", "src/b.ts", "top.ts"}));
    // A subfolder base: the pattern is matched below it, the paths listed relative to the
    // working directory.
    EXPECT_EQ(files("*.ts", "src"), std::vector<std::string>{"src/b.ts"});
    EXPECT_EQ(files("**/*.ts", "./src/a"), (std::vector<std::string>{"src/a/b.ts", "src/a/deep/d.ts"}));
    // A base above the working directory: files below the working directory are still shown
    // relative to it, the others whole.
    EXPECT_EQ(files("**/*.ts", dir.path().string(), dir / "src"),
              (std::vector<std::string>{dir.path().string() + "/other/src/c.ts", dir.path().string() + "/top.ts",
                                        "a/b.ts", "a/deep/d.ts", "b.ts"}));
    // An empty working directory in the context means the world's.
    ToolContext context;
    ToolResult const from_world =
        *runtime.block_on(tool.execute(args_of("*.ts", (dir / "src").string()), std::move(context)));
    EXPECT_EQ(listed(from_world), std::vector<std::string>{tool_paths::to_slash_path(
                                      fs::path(tool_paths::display_relative(dir / "src/b.ts", world->working_dir())))});
}

TEST_F(GlobToolTest, SkippedFoldersHiddenEntriesAndTheEngineFolderNeverAppear) {
    for (char const* f :
         {"keep.js", "node_modules/pkg/index.js", ".git/config.js", "target/debug/x.js", "build/out.js",
          "src/dist/bundle.js", ".nimbrell/state.js", ".venv-3.12/lib.js", "AppData/Roaming/x.js", "APPDATA/y.js",
          "tmp/t.js", ".hidden.js", ".config/app.js", "src/ok.js", "Node_Modules/kept.js", "src/build"})
        write_file(dir.path(), f, "x");
    EXPECT_EQ(files("**/*.js"), (std::vector<std::string>{"Node_Modules/kept.js", "keep.js", "src/ok.js"}));
    // A file carrying a skipped folder's name is still a file.
    EXPECT_EQ(files("**/build"), std::vector<std::string>{"src/build"});
    // The base itself is walked whatever its name.
    EXPECT_EQ(files("**/*.js", "node_modules"), std::vector<std::string>{"node_modules/pkg/index.js"});
}

TEST_F(GlobToolTest, ExtraSkippedFolderComesFromTheSettings) {
    GlobTool custom(runtime, world, "generated");
    write_file(dir.path(), "generated/a.rs", "x");
    write_file(dir.path(), "src/b.rs", "x");
    ToolContext context;
    context.working_dir = dir.path();
    ToolResult const result = *runtime.block_on(custom.execute(args_of("**/*.rs"), context));
    EXPECT_EQ(listed(result), std::vector<std::string>{"src/b.rs"});
}

TEST_F(GlobToolTest, HostileNamesAndPathsGiveAnAnswerNotACrash) {
    write_file(dir.path(), "inside/a.txt", "x");
    write_file(dir.path(), std::string("bad\xff name.txt"), "x");
    write_file(dir.path(), std::string("odd\xfe/deep.txt"), "x");
    ASSERT_EQ(::symlink(".", (dir / "inside/loop").c_str()), 0);    // a link back to its folder
    ASSERT_EQ(::symlink("self", (dir / "inside/self").c_str()), 0); // a link to itself
    ASSERT_EQ(::symlink("a.txt", (dir / "inside/to_a.txt").c_str()), 0);

    // Names that are not UTF-8 are listed with U+FFFD; links are not followed into folders, a
    // link to a file counts as a file, a link that resolves to nothing is left out.
    EXPECT_EQ(files("**/*"), (std::vector<std::string>{"bad\uFFFD name.txt", "inside/a.txt", "inside/to_a.txt",
                                                       "odd\uFFFD/deep.txt"}));
    // ".." in the pattern never leaves the base: paths are matched below it.
    ToolResult const up = run(args_of("../*", "inside"));
    EXPECT_FALSE(up.is_error);
    EXPECT_EQ(up.output, "No files matching \"../*\"");
    // A backslash is part of a name here: the listed path must name the file that exists.
    write_file(dir.path(), "slashes/back\\slash.txt", "x");
    std::vector<std::string> const with_backslash = files("slashes/*");
    EXPECT_EQ(with_backslash, (std::vector<std::string>{"slashes/back\\slash.txt"}));
    for (std::string const& listed_path : with_backslash) EXPECT_TRUE(fs::exists(dir / listed_path)) << listed_path;
    // A base that is a link loop does not exist as a folder.
    ToolResult const loop = run(args_of("*", "inside/self"));
    EXPECT_TRUE(loop.is_error);
    EXPECT_TRUE(loop.output.starts_with("glob: base directory does not exist: " +
                                        tool_paths::to_slash_path(dir / "inside/self")))
        << loop.output;
}

TEST_F(GlobToolTest, RootedWorldRefusesABaseOutsideItsRoot) {
    write_file(dir.path(), "root/in.txt", "x");
    write_file(dir.path(), "outside/secret.txt", "x");
    world::LocalWorldOptions options;
    options.root = dir / "root";
    auto rooted = std::make_shared<world::LocalWorld>(runtime, options);
    GlobTool confined(runtime, rooted);
    ToolContext context;
    context.working_dir = rooted->working_dir();
    ToolResult const result = *runtime.block_on(confined.execute(args_of("*", "../outside"), context));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "glob: " + (fs::canonical(dir.path()) / "outside").string() +
                                 " is outside the world's root " + fs::canonical(dir / "root").string());
    ToolResult const inside = *runtime.block_on(confined.execute(args_of("*"), context));
    EXPECT_EQ(inside.output, "1 files found:\nin.txt");
}

TEST(GlobToolPermissions, UnreadableFolderIsPassedOver) {
    korvane::testing::TempDir dir;
    write_file(dir.path(), "open/a.txt", "x");
    write_file(dir.path(), "locked/b.txt", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    bool readable = false;
    ToolResult result;
    std::thread([&] {
        if (::geteuid() == 0) (void)korvane::testing::drop_read_override_of_this_thread();
        // open, not access: access checks with the real user, whose override stays.
        int const fd = ::open((dir / "locked").c_str(), O_RDONLY | O_DIRECTORY);
        readable = fd >= 0;
        if (fd >= 0) ::close(fd);
        korvane::async::Runtime runtime;
        GlobTool tool(runtime, world::default_local_world(runtime));
        ToolContext context;
        context.working_dir = dir.path();
        result = *runtime.block_on(tool.execute(args_of("**/*.txt"), context));
    }).join();
    ::chmod((dir / "locked").c_str(), 0755);
    if (readable) GTEST_SKIP() << "the folder cannot be made unreadable here";
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, "1 files found:\nopen/a.txt");
}

TEST_F(GlobToolTest, CancelledCallReportsCancellationNotAPartialList) {
    write_file(dir.path(), "a.txt", "x");
    korvane::async::CancellationToken cancel;
    cancel.cancel();
    ToolResult const result = run(args_of("*"), {}, cancel);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "glob: cancelled before completion.");
}

// --- The same files as ripgrep ---------------------------------------------------------------

// The files ripgrep lists below `root` that also match `glob` by its rules. A --glob of ripgrep
// overrides the ignore rules for the files it names, so the answer is the plain listing cut down
// to what the glob accepts.
std::vector<std::string> ripgrep_glob(fs::path const& root, std::string const& glob, fs::path const& home,
                                      std::optional<fs::path> const& xdg) {
    std::vector<std::string> env{"HOME=" + home.string()};
    if (xdg) env.push_back("XDG_CONFIG_HOME=" + xdg->string());
    std::vector<std::string> base{"rg", "--no-config", "--files", "-j1"};
    for (std::string const& a : world::test_util::ripgrep_skip_dir_globs()) base.push_back(a);
    std::vector<std::string> const all = world::test_util::lines_of(run_program(base, root, env).out);
    base.push_back("--glob");
    base.push_back(glob);
    std::vector<std::string> const globbed = world::test_util::lines_of(run_program(base, root, env).out);
    std::set<std::string> const listed(all.begin(), all.end());
    std::vector<std::string> out;
    for (std::string const& f : globbed) {
        if (listed.contains(f)) out.push_back(f);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A repository with every kind of ignore file, a global excludes file, hidden entries, skipped
// folders and a tree outside the repository with the same files.
class GlobMatchesRipgrep : public GlobToolTest {
protected:
    GlobMatchesRipgrep() : GlobToolTest(true) {}

    fs::path const& fixture_home() const { return folders.home(); }
    fs::path const& fixture_xdg() const { return folders.xdg_config_home(); }

    void SetUp() override {
        write_file(fixture_home(), ".gitconfig", "[core]\n\texcludesFile = ~/global_ignore\n");
        write_file(fixture_home(), "global_ignore", "*.glob\n");
        write_file(fixture_xdg(), "git/ignore", "*.xdg\n"); // shadowed by the .gitconfig setting
        for (fs::path const& tree : {dir / "repo", dir / "plain"}) {
            write_file(tree, ".gitignore", "*.o\n/out/\ndocs/*.tmp\n!keep.o\n");
            write_file(tree, ".ignore", "*.secret\n!shown.secret\n");
            write_file(tree, "src/.gitignore", "generated.rs\n!*.o\n");
            for (char const* f : {"main.rs",
                                  "keep.o",
                                  "drop.o",
                                  "out/bin.rs",
                                  "src/out/kept.rs",
                                  "docs/a.tmp",
                                  "docs/deep/b.tmp",
                                  "docs/guide.md",
                                  "notes.md",
                                  "src/lib.rs",
                                  "src/generated.rs",
                                  "src/obj.o",
                                  "src/sub/mod.rs",
                                  "src/sub/notes.md",
                                  "x.secret",
                                  "shown.secret",
                                  "a.glob",
                                  "a.xdg",
                                  "thing.excluded",
                                  ".hidden.rs",
                                  ".github/ci.rs",
                                  "node_modules/pkg/index.rs",
                                  "src/target/debug.rs",
                                  "vendor/lib.rs"})
                write_file(tree, f, "x\n");
            ASSERT_EQ(::symlink("main.rs", (tree / "link.rs").c_str()), 0);
            ASSERT_EQ(::symlink("src", (tree / "linkdir").c_str()), 0);
        }
        ASSERT_EQ(run_program({"git", "init", "-q", "."}, dir / "repo").exit_code, 0);
        write_file(dir / "repo", ".git/info/exclude", "*.excluded\n");
    }

    // What the glob tool lists for `pattern` below `tree` and what ripgrep lists.
    void expect_same(fs::path const& tree, std::string const& pattern, bool top_level_only = false) {
        std::vector<std::string> ours = files(pattern, tree.string(), tree);
        std::vector<std::string> theirs = ripgrep_glob(tree, pattern, fixture_home(), fixture_xdg());
        // Prescribed differences: a link to a file counts as a file here (ripgrep lists links
        // only with --follow) ...
        if (std::find(ours.begin(), ours.end(), "link.rs") != ours.end())
            theirs.insert(std::lower_bound(theirs.begin(), theirs.end(), "link.rs"), "link.rs");
        // ... and a pattern without "/" names files of the base folder only, where ripgrep's
        // globs match such a pattern against the file name at any depth.
        if (top_level_only)
            std::erase_if(theirs, [](std::string const& f) { return f.find('/') != std::string::npos; });
        EXPECT_EQ(ours, theirs) << "pattern " << pattern << " in " << tree;
    }
};

TEST_F(GlobMatchesRipgrep, InsideARepository) {
    fs::path const repo = dir / "repo";
    for (char const* pattern : {"**", "**/*.rs", "src/**/*.rs", "**/*.md", "docs/**", "**/sub/*", "src/*.{rs,o}"})
        expect_same(repo, pattern);
    expect_same(repo, "*.rs", true);
    expect_same(repo, "*.md", true);

    // Spot checks of the rules behind those equalities.
    std::vector<std::string> const all = files("**", repo.string(), repo);
    auto has = [&](char const* f) { return std::find(all.begin(), all.end(), f) != all.end(); };
    EXPECT_FALSE(has("drop.o"));   // .gitignore
    EXPECT_TRUE(has("keep.o"));    // re-included
    EXPECT_TRUE(has("src/obj.o")); // re-included by the nested .gitignore
    EXPECT_FALSE(has("src/generated.rs"));
    EXPECT_FALSE(has("out/bin.rs")); // anchored folder pattern
    EXPECT_TRUE(has("src/out/kept.rs"));
    EXPECT_FALSE(has("docs/a.tmp"));
    EXPECT_TRUE(has("docs/deep/b.tmp"));
    EXPECT_FALSE(has("x.secret")); // .ignore
    EXPECT_TRUE(has("shown.secret"));
    EXPECT_FALSE(has("a.glob"));         // the global excludes file named by ~/.gitconfig
    EXPECT_TRUE(has("a.xdg"));           // XDG's git/ignore is not read when .gitconfig names one
    EXPECT_FALSE(has("thing.excluded")); // .git/info/exclude
    EXPECT_FALSE(has(".hidden.rs"));
    EXPECT_FALSE(has(".github/ci.rs"));
    EXPECT_FALSE(has("node_modules/pkg/index.rs"));
    EXPECT_FALSE(has("src/target/debug.rs"));
    EXPECT_FALSE(has("linkdir/lib.rs")); // links to folders are not followed
}

TEST_F(GlobMatchesRipgrep, XdgExcludesFileAppliesWhenGitconfigNamesNone) {
    fs::remove(fixture_home() / ".gitconfig");
    fs::path const repo = dir / "repo";
    expect_same(repo, "**");
    std::vector<std::string> const all = files("**", repo.string(), repo);
    EXPECT_NE(std::find(all.begin(), all.end(), "a.glob"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "a.xdg"), all.end());
}

TEST_F(GlobMatchesRipgrep, OutsideARepositoryGitRulesDoNotApply) {
    fs::path const plain = dir / "plain";
    for (char const* pattern : {"**", "**/*.rs", "src/**", "**/*.o"}) expect_same(plain, pattern);
    std::vector<std::string> const all = files("**", plain.string(), plain);
    auto has = [&](char const* f) { return std::find(all.begin(), all.end(), f) != all.end(); };
    EXPECT_TRUE(has("drop.o"));
    EXPECT_TRUE(has("a.glob"));
    EXPECT_TRUE(has("thing.excluded"));
    EXPECT_FALSE(has("x.secret")); // .ignore applies everywhere
}

TEST_F(GlobMatchesRipgrep, IgnoreFilesAboveTheBaseApply) {
    fs::path const repo = dir / "repo";
    // Searching a subfolder: the repository's .gitignore and .ignore still apply below it.
    write_file(repo, "src/sub/x.secret", "x\n");
    write_file(repo, "src/sub/y.o", "x\n");
    std::vector<std::string> const sub = files("**", (repo / "src/sub").string(), repo / "src/sub");
    EXPECT_EQ(sub, (std::vector<std::string>{"mod.rs", "notes.md", "y.o"})); // src/.gitignore re-includes *.o
    expect_same(repo / "src", "**");
}

TEST_F(GlobMatchesRipgrep, HomeRelativePatternSearchesTheHomeFolder) {
    write_file(fixture_home(), "notes/a.md", "x");
    write_file(fixture_home(), "notes/b.txt", "x");
    std::vector<std::string> const found = files("~/notes/*.md");
    EXPECT_EQ(found, std::vector<std::string>{fixture_home().string() + "/notes/a.md"});
}

} // namespace
} // namespace nimbrell::glob
